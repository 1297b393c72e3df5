#include "commands/args.h"

#include <fmt/format.h>

namespace lanterna {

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

namespace {

std::string invalid_type(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

std::string expected_variants(const std::vector<std::string>& variants) {
    if (variants.size() == 1) return fmt::format("`{}`", variants[0]);
    if (variants.size() == 2) return fmt::format("`{}` or `{}`", variants[0], variants[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) out += (i ? ", `" : "`") + variants[i] + "`";
    return out;
}

}  // namespace

Error ArgReader::invalid(std::string_view key, std::string_view reason) const {
    return make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, reason));
}

Error ArgReader::missing(std::string_view key) const {
    return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

const Json* ArgReader::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(std::string(key));
    return it == args_.end() ? nullptr : &*it;
}

Result<std::string> ArgReader::string(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
    return v->get<std::string>();
}

Result<std::optional<std::string>> ArgReader::opt_string(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
    return std::optional<std::string>{v->get<std::string>()};
}

Result<bool> ArgReader::boolean(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_boolean()) return invalid(key, invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

Result<std::optional<bool>> ArgReader::opt_bool(std::string_view key) const {
    const Json* v = find(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return invalid(key, invalid_type(*v, "a boolean"));
    return std::optional<bool>{v->get<bool>()};
}

Result<std::optional<std::vector<std::string>>> ArgReader::opt_strings(std::string_view key) const {
    using Out = std::optional<std::vector<std::string>>;
    const Json* v = find(key);
    if (!v || v->is_null()) return Out{};
    if (!v->is_array()) return invalid(key, invalid_type(*v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& item : *v) {
        if (!item.is_string()) return invalid(key, invalid_type(item, "a string"));
        out.push_back(item.get<std::string>());
    }
    return Out{std::move(out)};
}

Result<Json> ArgReader::value(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    return *v;
}

Result<std::optional<std::uint16_t>> ArgReader::opt_port(std::string_view key) const {
    using Out = std::optional<std::uint16_t>;
    const Json* v = find(key);
    if (!v || v->is_null()) return Out{};
    if (v->is_number_unsigned() || v->is_number_integer()) {
        auto n = v->get<std::int64_t>();
        if (v->is_number_unsigned() && v->get<std::uint64_t>() > 65535) n = 65536;
        if (n < 0 || n > 65535) return invalid(key, fmt::format("invalid value: {}, expected u16", describe_json_value(*v)));
        return Out{static_cast<std::uint16_t>(n)};
    }
    return invalid(key, invalid_type(*v, "u16"));
}

Result<std::optional<std::string>> ArgReader::opt_enum(std::string_view key, const std::vector<std::string>& variants) const {
    using Out = std::optional<std::string>;
    const Json* v = find(key);
    if (!v || v->is_null()) return Out{};
    if (!v->is_string()) return invalid(key, invalid_type(*v, "a string"));
    auto s = v->get<std::string>();
    for (const auto& variant : variants)
        if (s == variant) return Out{s};
    return invalid(key, fmt::format("unknown variant `{}`, expected {}", s, expected_variants(variants)));
}

Result<std::vector<Json>> ArgReader::objects(std::string_view key) const {
    const Json* v = find(key);
    if (!v) return missing(key);
    if (!v->is_array()) return invalid(key, invalid_type(*v, "a sequence"));
    std::vector<Json> out;
    for (const auto& item : *v) {
        if (!item.is_object()) return invalid(key, invalid_type(item, "struct"));
        out.push_back(item);
    }
    return out;
}

}  // namespace lanterna
