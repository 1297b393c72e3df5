/*
 * Talks to the engine over HTTP with blocking requests that carry JSON. auth_headers supplies the
 * Accept header and optional Basic credentials for every call. engine_health makes a single probe,
 * and wait_engine_healthy repeats it until it succeeds, a deadline passes, or the caller reports
 * the engine gone. reply_text and text_prompt convert between message JSON and plain text. Every
 * EngineClient call builds a URL with the folder percent-encoded into the query and goes through
 * send. send turns both transport failures and non-success statuses into errors that start with
 * "Failed to" and the call's purpose.
 */
#include "common/engine.h"

#include <fmt/format.h>

#include <thread>

#include "core/encoding.h"

namespace lanterna::sidecar {

namespace {

std::vector<HttpHeader> auth_headers(const EngineEndpoint& engine) {
    std::vector<HttpHeader> headers{{"Accept", "application/json"}};
    // Credentials are added only when both are present and the password is non-empty; otherwise
    // the request carries just the Accept header.
    if (engine.username && engine.password && !engine.password->empty())
        headers.emplace_back("Authorization", basic_auth_value(*engine.username, *engine.password));
    return headers;
}

}  // namespace

Result<Json> engine_health(const EngineEndpoint& engine, std::chrono::milliseconds timeout) {
    HttpRequest request;
    request.url = engine.base_url + "/global/health";
    request.headers = auth_headers(engine);
    request.connect_timeout = timeout;
    request.timeout = timeout;
    TRY(auto response, http_send_ok(request));
    TRY(auto body, response_json(response));
    // A successful answer that is not an object, or that lacks a true `healthy`, still counts as a
    // failure, and its compact body goes into the message.
    if (!body.is_object() || !body.value("healthy", false))
        return make_error(fmt::format("the engine reported itself unhealthy: {}", to_compact_json(body)));
    return body;
}

Status wait_engine_healthy(const EngineEndpoint& engine, std::chrono::milliseconds timeout,
                           const std::function<std::optional<std::string>()>& ended) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last_error = "no answer yet";
    while (true) {
        // The caller's check runs before each probe, so an engine known to be gone is reported
        // without another two-second attempt.
        if (ended) {
            if (auto why = ended()) return make_error(*why);
        }
        // Each probe uses engine_health's default two-second timeout, and the deadline is tested
        // only after a probe. The total wait can therefore exceed `timeout` by about one probe,
        // and even a zero timeout makes one attempt.
        auto health = engine_health(engine);
        if (health) return ok_status();
        last_error = health.error();
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The seconds are truncated, so a 1500 ms timeout reads as "1s" and a 500 ms one as "0s".
    return make_error(fmt::format("the engine did not answer its health within {}s: {}",
                                  std::chrono::duration_cast<std::chrono::seconds>(timeout).count(), last_error));
}

std::string reply_text(const Json& message) {
    std::string text;
    if (!message.is_object() || !message.contains("parts") || !message["parts"].is_array()) return text;
    for (const auto& part : message["parts"]) {
        // Parts that are not objects, not of type "text", or without a string `text` are skipped.
        // For parts [text "a", tool, text "b"] the result is "a\n\nb", and a message without parts
        // gives "".
        if (!part.is_object() || part.value("type", "") != "text" || !part.contains("text") ||
            !part["text"].is_string())
            continue;
        if (!text.empty()) text += "\n\n";
        text += part["text"].get<std::string>();
    }
    return text;
}

Json text_prompt(const std::string& text) {
    Json part = Json::object();
    part["type"] = "text";
    part["text"] = text;
    Json body = Json::object();
    body["parts"] = Json::array({part});
    return body;
}

Result<HttpResponse> EngineClient::send(HttpRequest request, std::string_view what) {
    // The auth headers are appended after whatever the caller already set on its own copy of the
    // request.
    for (auto& header : auth_headers(engine_)) request.headers.push_back(std::move(header));
    auto response = http_send(request);
    if (!response) return make_error(fmt::format("Failed to {}: {}", what, response.error()));
    if (!response->success())
        return make_error(fmt::format("Failed to {}: the engine answered HTTP {}: {}", what, response->status,
                                      response->body.substr(0, 600)));
    return response;
}

Result<std::string> EngineClient::create_session(const std::string& directory,
                                                 const std::optional<std::string>& title) {
    Json body = Json::object();
    // Without a title the body is {}, and the engine chooses the title.
    if (title) body["title"] = *title;
    auto request = json_post(engine_.base_url + "/session?directory=" + percent_encode(directory), body);
    request.timeout = std::chrono::seconds(30);
    TRY(auto response, send(std::move(request), "create a session"));
    auto json = response_json(response);
    // An unparsable answer and one without a string `id` give the same error.
    if (!json || !json->is_object() || !(*json).contains("id") || !(*json)["id"].is_string())
        return make_error("Failed to create a session: the engine's answer has no session id");
    return (*json)["id"].get<std::string>();
}

Result<Json> EngineClient::turn(const std::string& session, const std::string& directory, std::string_view action,
                                const Json& body, std::chrono::milliseconds timeout, std::string_view what) {
    // The session id and folder are percent-encoded. The action is inserted as given; here it is
    // only "message" or "command".
    auto request = json_post(engine_.base_url + "/session/" + percent_encode(session) + "/" + std::string(action) +
                                 "?directory=" + percent_encode(directory),
                             body);
    request.timeout = timeout;
    TRY(auto response, send(std::move(request), what));
    auto json = response_json(response);
    if (!json) return make_error(fmt::format("Failed to {}: {}", what, json.error()));
    // The parsed JSON is returned whatever its shape; callers such as reply_text check the
    // structure themselves.
    return std::move(json).value();
}

Result<Json> EngineClient::prompt(const std::string& session, const std::string& directory, const Json& body,
                                  std::chrono::milliseconds timeout) {
    return turn(session, directory, "message", body, timeout, "send the prompt");
}

Result<Json> EngineClient::command(const std::string& session, const std::string& directory, const Json& body,
                                   std::chrono::milliseconds timeout) {
    return turn(session, directory, "command", body, timeout, "run the command");
}

Status EngineClient::abort(const std::string& session, const std::string& directory) {
    auto request = empty_post(engine_.base_url + "/session/" + percent_encode(session) +
                              "/abort?directory=" + percent_encode(directory));
    // Abort has a fixed 10 s timeout, while prompt and command take theirs from the caller.
    request.timeout = std::chrono::seconds(10);
    TRY_STATUS(send(std::move(request), "abort the session"));
    return ok_status();
}

Status EngineClient::dispose_instance(const std::string& directory) {
    auto request = empty_post(engine_.base_url + "/instance/dispose?directory=" + percent_encode(directory));
    request.timeout = std::chrono::seconds(30);
    TRY_STATUS(send(std::move(request), "dispose the engine instance"));
    return ok_status();
}

}  // namespace lanterna::sidecar
