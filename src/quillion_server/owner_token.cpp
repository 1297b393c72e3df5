/*
 * Posts a token request with the host token in a header to a server's /tokens endpoint and takes
 * the owner token from the JSON reply.
 */
#include "quillion_server/owner_token.h"

#include <chrono>

#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"

namespace lanterna {

std::optional<std::string> owner_token_from_answer(const std::string& body) {
    auto json = parse_json(body);
    if (!json.ok() || !json->is_object()) return std::nullopt;
    auto it = json->find("token");
    if (it == json->end() || !it->is_string()) return std::nullopt;
    // Surrounding whitespace is trimmed, so a token of only spaces ends up empty and is rejected.
    std::string token = trim(it->get<std::string>());
    if (token.empty()) return std::nullopt;
    return token;
}

std::optional<std::string> request_owner_token(const std::string& base_url, const std::string& host_token,
                                               const char* body) {
    HttpRequest request;
    request.method = "POST";
    request.url = base_url + "/tokens";
    request.headers = {{"X-Quillion-Host-Token", host_token}, {"Content-Type", "application/json"}};
    // The label body is copied into the request, so a string literal is enough.
    request.body = body;
    // A server that accepts and never answers must not hold the caller (and its lock) for long.
    request.timeout = std::chrono::milliseconds(3000);
    auto answer = http_send(request);
    // A failed send, time-outs included, yields none, the same result as a reply without a token.
    if (!answer.ok()) return std::nullopt;
    return owner_token_from_answer(answer->body);
}

}  // namespace lanterna
