#pragma once
// Errors are values: a command or helper returns either T or a message in the system's own words.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace lanterna {

struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : data_(std::move(value)) {}
    Result(Error error) : data_(std::move(error)) {}

    bool ok() const { return data_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(data_); }
    const T& value() const& { return std::get<0>(data_); }
    T&& value() && { return std::get<0>(std::move(data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(data_).message; }
    Error take_error() && { return std::get<1>(std::move(data_)); }

private:
    std::variant<T, Error> data_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace lanterna

#define LANTERNA_CONCAT_(a, b) a##b
#define LANTERNA_CONCAT(a, b) LANTERNA_CONCAT_(a, b)

// TRY(auto x, expr): binds the value or returns the error from the enclosing function. `tmp` and `decl` are a name
// and a declaration, which cannot take parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define TRY_IMPL(tmp, decl, expr)                      \
    auto tmp = (expr);                                 \
    if (!tmp.ok()) return std::move(tmp).take_error(); \
    decl = std::move(tmp).value()
#define TRY(decl, expr) TRY_IMPL(LANTERNA_CONCAT(try_tmp_, __LINE__), decl, expr)
// NOLINTEND(bugprone-macro-parentheses)

// TRY_STATUS(expr): returns the error from the enclosing function when expr failed.
#define TRY_STATUS(expr)                                                           \
    do {                                                                           \
        auto try_status_tmp_ = (expr);                                             \
        if (!try_status_tmp_.ok()) return std::move(try_status_tmp_).take_error(); \
    } while (0)
