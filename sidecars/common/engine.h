#pragma once
// The engine as the helper programs talk to it: the wait for its health and a small client for sessions, prompts
// and commands. (Its command line is Lanterna's own: engine_serve_options.)
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "core/result.h"

namespace lanterna::sidecar {

struct EngineEndpoint {
    std::string base_url;  // "http://127.0.0.1:4096", no trailing slash
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// GET /global/health; the parsed answer when it is 200 with `healthy` true.
Result<Json> engine_health(const EngineEndpoint& engine, std::chrono::milliseconds timeout = std::chrono::seconds(2));

// Polls the health every 100 ms until it answers, `timeout` passes ("the engine did not answer its health within
// {}s: {last error}"), or `ended` reports why the engine is gone (that text is the error).
Status wait_engine_healthy(const EngineEndpoint& engine, std::chrono::milliseconds timeout,
                           const std::function<std::optional<std::string>()>& ended = {});

// The text parts of an assistant message (`{info, parts}`), joined by blank lines.
std::string reply_text(const Json& message);
// {"parts": [{"type": "text", "text": text}]}
Json text_prompt(const std::string& text);

// Blocking calls to one engine for one project folder. Each error names the call and carries the engine's answer.
class EngineClient {
public:
    explicit EngineClient(EngineEndpoint engine) : engine_(std::move(engine)) {}

    // POST /session; answers the session id.
    Result<std::string> create_session(const std::string& directory, const std::optional<std::string>& title = {});
    // POST /session/{id}/message with `body` ({parts, model?, agent?, ...}); waits for the turn to end.
    Result<Json> prompt(const std::string& session, const std::string& directory, const Json& body,
                        std::chrono::milliseconds timeout);
    // POST /session/{id}/command with `body` ({command, arguments, agent?, model?}); waits for the turn to end.
    Result<Json> command(const std::string& session, const std::string& directory, const Json& body,
                         std::chrono::milliseconds timeout);
    // POST /session/{id}/abort.
    Status abort(const std::string& session, const std::string& directory);
    // POST /instance/dispose: the engine drops what it loaded for the folder and reads its files again on next use.
    Status dispose_instance(const std::string& directory);

    const EngineEndpoint& endpoint() const { return engine_; }

private:
    Result<HttpResponse> send(HttpRequest request, std::string_view what);
    // One turn (a prompt or a command) that answers the finished message.
    Result<Json> turn(const std::string& session, const std::string& directory, std::string_view action,
                      const Json& body, std::chrono::milliseconds timeout, std::string_view what);
    EngineEndpoint engine_;
};

}  // namespace lanterna::sidecar
