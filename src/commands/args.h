#pragma once
// Typed reading of a command's JSON arguments with the dispatch's two invalid-args messages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/record_fields.h"
#include "core/result.h"

namespace lanterna {

class ArgReader {
public:
    ArgReader(std::string command, const Json& args)
        : command_(std::move(command)), args_(args), fields_(RecordFields::lenient(args_)) {}

    Result<std::string> string(std::string_view key) const;
    Result<std::optional<std::string>> opt_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    Result<std::optional<std::vector<std::string>>> opt_strings(std::string_view key) const;
    // Any JSON value (present; null allowed only if the key is present).
    Result<Json> value(std::string_view key) const;
    Result<std::optional<std::uint16_t>> opt_port(std::string_view key) const;
    // One of `variants`, or null/absent.
    Result<std::optional<std::string>> opt_enum(std::string_view key, const std::vector<std::string>& variants) const;
    // A required array of objects; each element is handed back as is for the owning family to validate.
    Result<std::vector<Json>> objects(std::string_view key) const;

    const std::string& command() const { return command_; }

    // "invalid args `{key}` for command `{command}`: {reason}"
    Error invalid(std::string_view key, std::string_view reason) const;

private:
    Error missing(std::string_view key) const;
    // The record reader's answer, its failure worded as an invalid argument.
    template <typename T>
    Result<T> wrap(std::string_view key, Result<T> read) const;
    // Required keys: "missing required key" when absent, otherwise the reader's answer.
    template <typename T>
    Result<T> required(std::string_view key, Result<T> read) const;

    std::string command_;
    const Json& args_;
    RecordFields fields_;
};

}  // namespace lanterna
