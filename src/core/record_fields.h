#pragma once
// The one strict reader of JSON records, failing in the decoder's own words ("missing field `id`",
// "invalid type: null, expected a string", "unknown variant `Local`, expected ..."). Command arguments,
// state files and the helper programs' answers are all read through it.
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
    // Reads anything: a value that is not an object has no fields.
    static RecordFields lenient(const Json& value) { return RecordFields(value); }

    Result<std::string> string(std::string_view key) const;
    // Absent or null: none.
    Result<std::optional<std::string>> opt_string(std::string_view key) const;
    Result<bool> boolean(std::string_view key) const;
    Result<std::optional<bool>> opt_bool(std::string_view key) const;
    Result<std::optional<std::uint64_t>> opt_u64(std::string_view key) const;
    // Unsigned integer no larger than `max` (named `type_name` in messages, e.g. "u32").
    Result<std::uint64_t> unsigned_int(std::string_view key, std::uint64_t max, std::string_view type_name) const;
    Result<std::optional<std::uint64_t>> opt_unsigned_int(std::string_view key, std::uint64_t max,
                                                          std::string_view type_name) const;
    // Absent or null: none; otherwise one of `variants`.
    Result<std::optional<std::string>> opt_variant(std::string_view key,
                                                   const std::vector<std::string>& variants) const;
    // Absent or null: none; otherwise an array of strings.
    Result<std::optional<std::vector<std::string>>> opt_strings(std::string_view key) const;
    // A required array of objects (each named `item_name` in messages), handed back as they are.
    Result<std::vector<Json>> objects(std::string_view key, std::string_view item_name = "struct") const;
    // Absent or null: none; otherwise the nested object opened as `struct_name`.
    Result<std::optional<RecordFields>> opt_record(std::string_view key, std::string_view struct_name) const;
    // Required nested value of any type.
    Result<Json> value(std::string_view key) const;

    const Json* find(std::string_view key) const;

private:
    explicit RecordFields(const Json& value) : value_(&value) {}
    const Json* value_;
};

// The decoder's description of a JSON value, e.g. "integer `5`", "string \"x\"", "null".
std::string describe_json_value(const Json& value);
std::string invalid_type_text(const Json& value, std::string_view expected);
std::string unknown_variant_text(std::string_view value, const std::vector<std::string>& variants);
// "missing field `{key}`"
Error missing_field(std::string_view key);

// Readers of one value, for callers that walk arrays themselves.
Result<std::string> read_string(const Json& value);
Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view type_name);

}  // namespace lanterna
