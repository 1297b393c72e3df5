/*
 * Helpers shared by the sidecar HTTP handlers. Answers are compact JSON with a chosen status, and
 * errors are an object holding "code" and "message". A request body is parsed into a JSON object,
 * and its string fields are then read with required or optional checks. Failures come back as
 * Error values, which bad_request turns into a 400 with code "invalid_request".
 */
#include "common/answers.h"

#include <fmt/format.h>

#include "core/text.h"

namespace lanterna::sidecar {

net::Response json_answer(int status, const Json& body) { return net::Response::json(status, to_compact_json(body)); }

net::Response error_answer(int status, std::string_view code, std::string_view message) {
    Json body = Json::object();
    body["code"] = std::string(code);
    body["message"] = std::string(message);
    return json_answer(status, body);
}

// A blank or whitespace-only body becomes an empty object when empty_is_object is set, and an
// error otherwise.
Result<Json> json_object_body(const net::Request& request, bool empty_is_object) {
    if (trim(request.body).empty()) {
        if (empty_is_object) return Json::object();
        return make_error("the request needs a JSON object body");
    }
    auto parsed = parse_json(request.body);
    if (!parsed) return make_error(fmt::format("the body is not JSON: {}", parsed.error()));
    if (!parsed->is_object()) return make_error("the body must be a JSON object");
    return std::move(parsed).value();
}

net::Response bad_request(const Error& error) { return error_answer(400, "invalid_request", error.message); }

// Null counts as missing, and the value is trimmed, so "  " fails as required just like an absent
// key.
Result<std::string> required_string(const Json& object, std::string_view name) {
    std::string key(name);
    if (!object.contains(key) || object[key].is_null()) return make_error(fmt::format("`{}` is required", name));
    if (!object[key].is_string()) return make_error(fmt::format("`{}` must be a string", name));
    auto value = std::string(trim(object[key].get<std::string>()));
    if (value.empty()) return make_error(fmt::format("`{}` is required", name));
    return value;
}

// Unlike required_string, the value is neither trimmed nor checked for emptiness, so "" comes back
// as a present empty string.
Result<std::optional<std::string>> optional_string(const Json& object, std::string_view name) {
    std::string key(name);
    if (!object.contains(key) || object[key].is_null()) return std::optional<std::string>{};
    if (!object[key].is_string()) return make_error(fmt::format("`{}` must be a string", name));
    return std::optional<std::string>(object[key].get<std::string>());
}

}  // namespace lanterna::sidecar
