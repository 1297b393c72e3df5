/*
 * Thin wrappers over nlohmann's ordered JSON that turn parse exceptions into error values and fix
 * the text forms used for output.
 */
#include "core/json.h"

#include <fmt/format.h>

namespace lanterna {

Result<Json> parse_json(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::parse_error& e) {
        // nlohmann's text carries an internal prefix; keep only the explanation.
        std::string what = e.what();
        auto pos = what.find("parse error");
        if (pos != std::string::npos) what = what.substr(pos);
        return make_error(std::move(what));
    }
}

// Invalid UTF-8 inside strings is replaced instead of throwing, and non-ASCII text is written as
// is, not escaped.
std::string to_pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }

std::string to_compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json json_opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace lanterna
