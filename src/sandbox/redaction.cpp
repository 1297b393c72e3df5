/*
 * Hides secrets in JSON: redact_payload walks objects and arrays and asks is_secret_key about each
 * member name.
 */
#include "sandbox/redaction.h"

#include "core/text.h"

namespace lanterna {

// A key matches in one of two ways. Its trimmed, lower-cased form can equal a listed name, so
// "Token" matches. Or the untrimmed key can start with an upper-case prefix and contain TOKEN,
// PASSWORD or USERNAME, so "QUILLION_HOST_TOKEN" matches but "quillion_token" does not.
bool is_secret_key(std::string_view key) {
    std::string k = to_lower_ascii(trim(key));
    for (const char* name : {"token", "password", "hosttoken", "ownertoken", "authorization", "opencodepassword",
                             "opencodeusername", "collaboratortoken"})
        if (k == name) return true;
    if (starts_with(key, "QUILLION_") || starts_with(key, "OPENCODE_") || starts_with(key, "DEN_")) {
        for (const char* word : {"TOKEN", "PASSWORD", "USERNAME"})
            if (key.find(word) != std::string_view::npos) return true;
    }
    return false;
}

Json redact_payload(const Json& value) {
    if (value.is_object()) {
        Json out = Json::object();
        for (const auto& [key, member] : value.items())
            out[key] = is_secret_key(key) ? Json("[REDACTED]") : redact_payload(member);
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(redact_payload(item));
        return out;
    }
    return value;
}

}  // namespace lanterna
