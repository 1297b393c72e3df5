#pragma once
// Strict field-by-field decoding of JSON records, failing in the reader's own words
// ("missing field `id`", "invalid type: null, expected a string", "unknown variant `Local`, ...").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna {

class RecordFields {
public:
    // Fails with "invalid type: ..., expected struct {name}" when `value` is not an object.
    static Result<RecordFields> open(const Json& value, std::string_view struct_name);

    Result<std::string> string(std::string_view key) const;
    // Absent or null: none.
    Result<std::optional<std::string>> opt_string(std::string_view key) const;
    Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    // Required unsigned integer no larger than `max` (named `type_name` in messages, e.g. "u32").
    Result<std::uint64_t> unsigned_int(std::string_view key, std::uint64_t max, std::string_view type_name) const;
    Result<std::optional<std::uint64_t>> opt_unsigned_int(std::string_view key, std::uint64_t max,
                                                          std::string_view type_name) const;
    // Absent or null: none; otherwise one of `variants`.
    Result<std::optional<std::string>> opt_variant(std::string_view key, const std::vector<std::string>& variants) const;
    const Json* find(std::string_view key) const;

private:
    explicit RecordFields(const Json& value) : value_(&value) {}
    const Json* value_;
};

std::string invalid_type_text(const Json& value, std::string_view expected);
std::string unknown_variant_text(std::string_view value, const std::vector<std::string>& variants);

}  // namespace lanterna
