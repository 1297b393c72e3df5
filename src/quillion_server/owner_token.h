#pragma once
// Asking a running server for an owner token with its host token: the desktop's own server and a detached
// sandbox host ask alike, each under its own label.
#include <optional>
#include <string>

namespace lanterna {

inline constexpr const char* kDesktopOwnerTokenBody = R"({"scope":"owner","label":"Lanterna desktop owner token"})";
inline constexpr const char* kDetachedOwnerTokenBody = R"({"scope":"owner","label":"Lanterna detached owner token"})";

// The owner token from a POST /tokens answer: the `token` member when a non-blank string (trimmed).
std::optional<std::string> owner_token_from_answer(const std::string& body);

// POST {base_url}/tokens with `body` (one of the two above), within 3 seconds; none when the request fails or the
// answer holds no token.
std::optional<std::string> request_owner_token(const std::string& base_url, const std::string& host_token,
                                               const char* body);

}  // namespace lanterna
