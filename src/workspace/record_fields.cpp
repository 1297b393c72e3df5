/*
 * Decodes JSON objects field by field with errors in a fixed wording. open checks that the value
 * is an object, and each typed getter then looks up one key. Required getters treat a missing key
 * as an error, while the optional ones return none for a missing or null key. RecordFields keeps
 * only a pointer to the object, so the JSON it was opened on must outlive it.
 */
#include "workspace/record_fields.h"

#include <fmt/format.h>

#include "commands/args.h"

namespace lanterna {

std::string invalid_type_text(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string unknown_variant_text(std::string_view value, const std::vector<std::string>& variants) {
    std::string expected;
    // Two variants read "`a` or `b`". Any other count is listed as "one of `a`, `b`, `c`", and a
    // single variant gives "one of `a`".
    if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) expected += (i ? ", `" : "`") + variants[i] + "`";
    }
    return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

Result<RecordFields> RecordFields::open(const Json& value, std::string_view struct_name) {
    if (!value.is_object()) return make_error(invalid_type_text(value, fmt::format("struct {}", struct_name)));
    return RecordFields(value);
}

const Json* RecordFields::find(std::string_view key) const {
    auto it = value_->find(std::string(key));
    // The returned pointer points into the opened object and stays valid only as long as that
    // object does.
    return it == value_->end() ? nullptr : &*it;
}

static Error missing_field(std::string_view key) { return make_error(fmt::format("missing field `{}`", key)); }

Result<std::string> RecordFields::string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    if (!v->is_string()) return make_error(invalid_type_text(*v, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> RecordFields::opt_string(std::string_view key) const {
    const Json* v = find(key);
    // Null is treated like a missing key here, whereas string() reports null as an invalid type.
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return make_error(invalid_type_text(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

static Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name) {
    // Non-negative integers are tested first because nlohmann::json also counts them as integers.
    // A negative value reaches the next branch, and floats, strings and other types get an invalid
    // type message.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return make_error(fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
        return n;
    }
    if (v.is_number_integer())
        return make_error(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), type_name));
    return make_error(invalid_type_text(v, type_name));
}

Result<std::uint64_t> RecordFields::unsigned_int(std::string_view key, std::uint64_t max, std::string_view type_name) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return read_unsigned(*v, max, type_name);
}

Result<std::optional<std::uint64_t>> RecordFields::opt_unsigned_int(std::string_view key, std::uint64_t max,
                                                                    std::string_view type_name) const {
    using Out = std::optional<std::uint64_t>;
    const Json* v = find(key);
    if (!v || v->is_null()) return Out{};
    TRY(auto n, read_unsigned(*v, max, type_name));
    return Out{n};
}

// With UINT64_MAX as the cap, no unsigned value is out of range; only negative or non-integer
// values fail.
Result<std::optional<std::uint64_t>> RecordFields::opt_u64(std::string_view key) const {
    return opt_unsigned_int(key, UINT64_MAX, "u64");
}

Result<std::optional<bool>> RecordFields::opt_bool(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return make_error(invalid_type_text(*v, "a boolean"));
    return std::optional<bool>{v->get<bool>()};
}

Result<std::optional<std::string>> RecordFields::opt_variant(std::string_view key,
                                                             const std::vector<std::string>& variants) const {
    using Out = std::optional<std::string>;
    const Json* v = find(key);
    if (!v || v->is_null()) return Out{};
    if (!v->is_string()) return make_error(invalid_type_text(*v, "a string"));
    auto text = v->get<std::string>();
    // Matching is exact and case-sensitive, so "local" does not match "Local".
    for (const auto& variant : variants)
        if (text == variant) return Out{text};
    return make_error(unknown_variant_text(text, variants));
}

}  // namespace lanterna
