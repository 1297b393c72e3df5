#pragma once
// The real zudivodu-rozaza run from a test on loopback, with a scripted engine and local stand-ins for the
// platforms' APIs. Each case has its own HOME and XDG folders, so its own router configuration file.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "platform/network.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace lanterna::testing {

inline std::string router_binary() { return std::string(LANTERNA_BINARY_DIR) + "/zudivodu-rozaza"; }

struct ProgramRun {
    int status = -1;
    std::string out, err;
};

// Runs the program to completion with the case's environment.
inline ProgramRun run_router(const std::vector<std::string>& args, std::vector<EnvChange> env = {}) {
    SpawnOptions spawn;
    spawn.program = router_binary();
    spawn.args = args;
    spawn.env = std::move(env);
    auto run = run_process(spawn, std::chrono::seconds(20));
    ProgramRun result;
    if (!run.ok()) {
        result.err = run.error();
        return result;
    }
    result.status = run->exit_code.value_or(-1);
    result.out = run->stdout_bytes;
    result.err = run->stderr_bytes;
    return result;
}

// A small HTTP server on 127.0.0.1 that stands in for a platform or the engine, recording what it was sent.
class LocalServer {
public:
    struct Hit {
        std::string method, path, body;
        std::map<std::string, std::string> headers;
        std::map<std::string, std::string> params;
    };

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // A route whose requests are recorded, in the order they arrive, before `handler` answers them.
    void on(const std::string& method, const std::string& pattern, Handler handler) {
        auto recorded = [this, handler](const httplib::Request& req, httplib::Response& res) {
            Hit hit{req.method, req.path, req.body, {}, {}};
            for (const auto& [k, v] : req.headers) hit.headers[k] = v;
            for (const auto& [k, v] : req.params) hit.params[k] = v;
            {
                std::lock_guard lock(mutex);
                hits.push_back(std::move(hit));
                changed.notify_all();
            }
            handler(req, res);
        };
        if (method == "GET")
            server.Get(pattern, recorded);
        else
            server.Post(pattern, recorded);
    }
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~LocalServer() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

    std::vector<Hit> hits_on(const std::string& path) {
        std::lock_guard lock(mutex);
        std::vector<Hit> found;
        for (const auto& h : hits)
            if (h.path == path) found.push_back(h);
        return found;
    }
    // Waits (bounded) until `count` requests reached `path`.
    std::vector<Hit> wait_for(const std::string& path, std::size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, limit, [&] {
            std::size_t n = 0;
            for (const auto& h : hits) n += h.path == path;
            return n >= count;
        });
        std::vector<Hit> found;
        for (const auto& h : hits)
            if (h.path == path) found.push_back(h);
        return found;
    }

    httplib::Server server;
    int port = 0;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Hit> hits;
};

inline void reply_json(httplib::Response& res, const Json& body, int status = 200) {
    res.status = status;
    res.set_content(to_compact_json(body), "application/json");
}

// The engine, scripted: sessions are numbered, a prompt answers "echo: <text>" (or `answer` when set).
class FakeEngine : public LocalServer {
public:
    FakeEngine() {
        on("POST", "/session", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            reply_json(res, Json{{"id", "ses_" + std::to_string(++sessions)}});
        });
        on("POST", R"(/session/([^/]+)/message)", [this](const httplib::Request& req, httplib::Response& res) {
            if (delay.count() > 0) std::this_thread::sleep_for(delay);
            if (failing) return reply_json(res, Json{{"error", "engine broke"}}, 500);
            auto body = Json::parse(req.body);
            std::string text = body["parts"][0]["text"];
            std::string out = answer.empty() ? "echo: " + text : answer;
            reply_json(res,
                       Json{{"info", {{"id", "msg_1"}}}, {"parts", Json::array({{{"type", "text"}, {"text", out}}})}});
        });
    }
    std::atomic<int> sessions{0};
    std::string answer;
    std::atomic<bool> failing{false};
    std::chrono::milliseconds delay{0};
};

// Feishu's open platform as far as the router uses it.
class FakeFeishu : public LocalServer {
public:
    FakeFeishu() {
        on("POST", "/open-apis/auth/v3/tenant_access_token/internal",
           [](const httplib::Request&, httplib::Response& res) {
               reply_json(res, Json{{"code", 0}, {"msg", "ok"}, {"tenant_access_token", "t-feishu"}, {"expire", 7200}});
           });
        on("POST", "/open-apis/im/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
            if (broken) return reply_json(res, Json{{"code", 500}, {"msg", "internal"}}, 500);
            if (req.get_header_value("Authorization") != "Bearer t-feishu")
                return reply_json(res, Json{{"code", 99991663}, {"msg", "bad token"}});
            reply_json(res, Json{{"code", 0}, {"data", {{"message_id", "om_1"}}}});
        });
    }
    std::atomic<bool> broken{false};
};

// A Feishu message event from ou_alice, with the verification token `token`.
inline Json feishu_event(const std::string& token, const std::string& message_id, const std::string& text,
                         const std::string& chat_type = "p2p") {
    Json message = {{"message_id", message_id},
                    {"chat_id", "oc_chat"},
                    {"chat_type", chat_type},
                    {"message_type", "text"},
                    {"content", to_compact_json(Json{{"text", text}})}};
    return Json{
        {"schema", "2.0"},
        {"header", {{"event_id", "ev-" + message_id}, {"token", token}, {"event_type", "im.message.receive_v1"}}},
        {"event", {{"sender", {{"sender_id", {{"open_id", "ou_alice"}}}}}, {"message", message}}}};
}

// The program serving on a free port; stopped (SIGTERM) when the case ends.
class RouterProcess {
public:
    RouterProcess(const std::filesystem::path& workspace, const std::string& engine_url,
                  std::vector<EnvChange> env = {}) {
        auto free = platform::system_assigned_port("127.0.0.1");
        EXPECT_TRUE(free.ok());
        port = *free;
        SpawnOptions spawn;
        spawn.program = router_binary();
        spawn.args = {"serve", workspace.string(), "--opencode-url", engine_url};
        spawn.env = {{"OPENCODE_ROUTER_HEALTH_PORT", std::to_string(port)}};
        for (auto& change : env) spawn.env.push_back(std::move(change));
        auto spawned = spawn_process(spawn);
        EXPECT_TRUE(spawned.ok()) << spawned.error();
        if (!spawned.ok()) return;
        process = *spawned;
        for (int i = 0; i < 200 && !healthy(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~RouterProcess() {
        if (process.child.valid()) {
            (void)process.child.kill(std::chrono::milliseconds(2000));
            while (process.events.next_for(std::chrono::seconds(5))) {
            }
        }
    }
    bool healthy() const {
        HttpRequest request = json_get(url("/health"));
        request.timeout = std::chrono::seconds(2);
        auto answer = http_send(request);
        return answer.ok() && answer->status == 200;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    HttpResponse call(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                      std::vector<HttpHeader> headers = {}) const {
        HttpRequest request;
        request.method = method;
        request.url = url(path);
        request.headers = std::move(headers);
        request.headers.emplace_back("Accept", "application/json");
        if (body) {
            request.headers.emplace_back("Content-Type", "application/json");
            request.body = to_compact_json(*body);
        }
        request.timeout = std::chrono::seconds(30);
        auto answer = http_send(request);
        EXPECT_TRUE(answer.ok()) << answer.error();
        return answer.ok() ? *answer : HttpResponse{};
    }
    Json json(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
              int expected = 200) const {
        auto answer = call(method, path, body);
        EXPECT_EQ(answer.status, expected) << method << " " << path << ": " << answer.body;
        auto parsed = parse_json(answer.body);
        return parsed.ok() ? *parsed : Json();
    }
    // Polls /health until `done` holds for it (bounded).
    Json wait_health(const std::function<bool(const Json&)>& done) const {
        Json last;
        for (int i = 0; i < 400; ++i) {
            last = json("GET", "/health");
            if (done(last)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return last;
    }

    std::uint16_t port = 0;
    SpawnedProcess process;
};

}  // namespace lanterna::testing
