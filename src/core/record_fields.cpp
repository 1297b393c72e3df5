/*
 * Reads fields out of a JSON object strictly and fails with decoder-style messages. RecordFields
 * holds only a pointer to the Json it was opened on, so that value must outlive the record and any
 * record opened from it. Each required reader runs find and reports a missing field. Each optional
 * reader runs present, so an absent key and a null value both give none. The free functions build
 * the shared error text and read single values, so callers that walk arrays themselves get the
 * same messages.
 */
#include "core/record_fields.h"

#include <fmt/format.h>

namespace lanterna {

// Floats go through dump() so they print the way the JSON writer prints them. Strings also use
// dump(), which adds the quotes and escapes: a string x becomes string "x".
std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case Json::value_t::string: return "string " + v.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type_text(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

// Two variants give "`a` or `b`". Three or more give "one of `a`, `b`, `c`", with the separator
// chosen by whether i is zero. An empty list falls into the last branch and gives just "one of ".
std::string unknown_variant_text(std::string_view value, const std::vector<std::string>& variants) {
    std::string expected;
    if (variants.size() == 1) {
        expected = fmt::format("`{}`", variants[0]);
    } else if (variants.size() == 2) {
        expected = fmt::format("`{}` or `{}`", variants[0], variants[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < variants.size(); ++i) expected += (i ? ", `" : "`") + variants[i] + "`";
    }
    return fmt::format("unknown variant `{}`, expected {}", value, expected);
}

Error missing_field(std::string_view key) { return make_error(fmt::format("missing field `{}`", key)); }

Result<std::string> read_string(const Json& v) {
    if (!v.is_string()) return make_error(invalid_type_text(v, "a string"));
    return v.get<std::string>();
}

// The unsigned case comes first and carries the range check: 300 with max 255 and "u8" fails as
// "invalid value: integer `300`, expected u8". A remaining integer that is not unsigned, such as
// -1, is a value error and not a type error. Floats, strings and other types get the invalid-type
// text.
Result<std::uint64_t> read_unsigned(const Json& v, std::uint64_t max, std::string_view type_name) {
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > max) return make_error(fmt::format("invalid value: integer `{}`, expected {}", n, type_name));
        return n;
    }
    if (v.is_number_integer())
        return make_error(fmt::format("invalid value: integer `{}`, expected {}", v.get<std::int64_t>(), type_name));
    return make_error(invalid_type_text(v, type_name));
}

Result<RecordFields> RecordFields::open(const Json& value, std::string_view struct_name) {
    if (!value.is_object()) return make_error(invalid_type_text(value, fmt::format("struct {}", struct_name)));
    return RecordFields(value);
}

// A record made by lenient over a non-object lands here and simply has no fields. The lookup
// copies the key into a std::string.
const Json* RecordFields::find(std::string_view key) const {
    if (!value_->is_object()) return nullptr;
    auto it = value_->find(std::string(key));
    return it == value_->end() ? nullptr : &*it;
}

// Absent and null both read as none for the optional readers.
static const Json* present(const RecordFields& f, std::string_view key) {
    const Json* v = f.find(key);
    // Null counts as absent, so optional readers give none for both cases.
    return v && !v->is_null() ? v : nullptr;
}

Result<std::string> RecordFields::string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return read_string(*v);
}

Result<std::optional<std::string>> RecordFields::opt_string(std::string_view key) const {
    using Out = std::optional<std::string>;
    const Json* v = present(*this, key);
    if (!v) return Out{};
    TRY(auto s, read_string(*v));
    return Out{std::move(s)};
}

Result<bool> RecordFields::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    if (!v->is_boolean()) return make_error(invalid_type_text(*v, "a boolean"));
    return v->get<bool>();
}

Result<std::optional<bool>> RecordFields::opt_bool(std::string_view key) const {
    using Out = std::optional<bool>;
    // Checks presence first and then reuses boolean(), so the key is looked up twice. Both the
    // required and optional forms report a non-boolean in the same words.
    if (!present(*this, key)) return Out{};
    TRY(auto b, boolean(key));
    return Out{b};
}

Result<std::uint64_t> RecordFields::unsigned_int(std::string_view key, std::uint64_t max,
                                                 std::string_view type_name) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return read_unsigned(*v, max, type_name);
}

Result<std::optional<std::uint64_t>> RecordFields::opt_unsigned_int(std::string_view key, std::uint64_t max,
                                                                    std::string_view type_name) const {
    using Out = std::optional<std::uint64_t>;
    const Json* v = present(*this, key);
    if (!v) return Out{};
    TRY(auto n, read_unsigned(*v, max, type_name));
    return Out{n};
}

Result<std::optional<std::uint64_t>> RecordFields::opt_u64(std::string_view key) const {
    return opt_unsigned_int(key, UINT64_MAX, "u64");
}

// Matching is exact and case-sensitive. A non-string value fails in opt_string before the variant
// list is checked.
Result<std::optional<std::string>> RecordFields::opt_variant(std::string_view key,
                                                             const std::vector<std::string>& variants) const {
    using Out = std::optional<std::string>;
    TRY(auto text, opt_string(key));
    if (!text) return Out{};
    for (const auto& variant : variants)
        if (*text == variant) return text;
    return make_error(unknown_variant_text(*text, variants));
}

Result<std::optional<std::vector<std::string>>> RecordFields::opt_strings(std::string_view key) const {
    using Out = std::optional<std::vector<std::string>>;
    const Json* v = present(*this, key);
    if (!v) return Out{};
    if (!v->is_array()) return make_error(invalid_type_text(*v, "a sequence"));
    std::vector<std::string> out;
    // The first non-string item fails the whole read, and none of the strings read so far are
    // returned.
    for (const auto& item : *v) {
        TRY(auto s, read_string(item));
        out.push_back(std::move(s));
    }
    return Out{std::move(out)};
}

// Each item is copied into the result vector. The first item that is not an object fails the whole
// list, named by item_name ("struct" by default).
Result<std::vector<Json>> RecordFields::objects(std::string_view key, std::string_view item_name) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    if (!v->is_array()) return make_error(invalid_type_text(*v, "a sequence"));
    std::vector<Json> out;
    for (const auto& item : *v) {
        if (!item.is_object()) return make_error(invalid_type_text(item, item_name));
        out.push_back(item);
    }
    return out;
}

// The nested record points into this record's Json, so it is valid only while that parent value
// lives.
Result<std::optional<RecordFields>> RecordFields::opt_record(std::string_view key, std::string_view struct_name) const {
    using Out = std::optional<RecordFields>;
    const Json* v = present(*this, key);
    if (!v) return Out{};
    TRY(auto nested, open(*v, struct_name));
    return Out{nested};
}

// Returns a copy of the field's value, of any type including null. Only a missing key is an error.
Result<Json> RecordFields::value(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing_field(key);
    return *v;
}

}  // namespace lanterna
