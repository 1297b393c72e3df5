// Messages through the real zudivodu-rozaza and back: a local stand-in for Feishu's API posts signed callbacks,
// a scripted engine answers each prompt after a fixed service time, and the reply's arrival at the stand-in ends
// the message. Peers send in a closed loop (the next message once the last one was answered). Printed: messages
// per second, and the latency the router adds beyond the engine's own time, next to a client calling the same
// engine directly (the peer figure).
//   build/bench_router_roundtrip [messages, default 1000] [peers, default 20] [engine ms, default 50]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/env.h"
#include "core/http_client.h"
#include "core/json.h"
#include "net/http_server.h"
#include "platform/network.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace lanterna;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Builds one incoming message event for a peer. Its id carries the index, its text is 'm' plus the
// index, and its header token 'vt' equals the verification token saved for the identity in main.
// The content field holds JSON serialized into a string.
Json feishu_event(int index, int peer) {
    Json message = {{"message_id", "om_" + std::to_string(index)},
                    {"chat_type", "p2p"},
                    {"message_type", "text"},
                    {"content", to_compact_json(Json{{"text", "m" + std::to_string(index)}})}};
    return Json{
        {"schema", "2.0"},
        {"header",
         {{"event_id", "ev" + std::to_string(index)}, {"token", "vt"}, {"event_type", "im.message.receive_v1"}}},
        {"event",
         {{"sender", {{"sender_id", {{"open_id", "ou_peer" + std::to_string(peer)}}}}}, {"message", message}}}};
}

}  // namespace

int main(int argc, char** argv) {
    int total = argc >= 2 ? std::atoi(argv[1]) : 1000;
    int peers = argc >= 3 ? std::atoi(argv[2]) : 20;
    int service_ms = argc >= 4 ? std::atoi(argv[3]) : 50;
    // The router binary is taken from the directory of the running executable.
    fs::path self = fs::read_symlink("/proc/self/exe");
    fs::path program = self.parent_path() / "zudivodu-rozaza";
    fs::path root = fs::temp_directory_path() / ("lanterna-bench-router-" + random_hex(8));
    fs::create_directories(root / "ws");
    // The router's configuration home is placed in the temporary root, and the two variables are
    // cleared from this process's environment before the router is spawned.
    set_env_var("XDG_CONFIG_HOME", (root / "config").string());
    unset_env_var("ZUDIVODU_ROZAZA_CONFIG");
    unset_env_var("OPENCODE_SERVER_PASSWORD");

    // The engine: sessions, and prompts answered after the service time.
    std::atomic<int> sessions{0};
    // Engine server. POST /session hands out ses_1, ses_2 and so on. Any POST under /session/ is
    // treated as a prompt and answered with 'echo ' plus its text.
    net::HttpServer engine;
    engine.route("POST", "/session", [&](net::Request&) {
        return net::Response::json(200, to_compact_json(Json{{"id", "ses_" + std::to_string(++sessions)}}));
    });
    engine.route_prefix("POST", "/session/", [&](net::Request& request) {
        auto body = parse_json(request.body);
        std::string text = body.ok() ? (*body)["parts"][0].value("text", "") : "";
        // This sleep is the service time that both measured paths subtract from their round trips.
        std::this_thread::sleep_for(std::chrono::milliseconds(service_ms));
        Json answer = {{"info", {{"id", "msg"}}},
                       {"parts", Json::array({{{"type", "text"}, {"text", "echo " + text}}})}};
        return net::Response::json(200, to_compact_json(answer));
    });
    // Port 0 lets the system choose the port. A failed listen leaves the result empty, which is
    // checked below.
    auto engine_port = engine.listen("127.0.0.1", 0);

    // Feishu: a token, and the messages the router sends back.
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<int, Clock::time_point> replies;
    net::HttpServer feishu;
    // Answers every token request with the same fixed token.
    feishu.route("POST", "/open-apis/auth/v3/tenant_access_token/internal", [](net::Request&) {
        return net::Response::json(200, R"({"code":0,"tenant_access_token":"t","expire":7200})");
    });
    // Records when each reply reaches this server. The body's content is itself JSON, and a text
    // such as 'echo m42' files its arrival under index 42. Texts that do not start with 'echo m'
    // are answered but not recorded.
    feishu.route("POST", "/open-apis/im/v1/messages", [&](net::Request& request) {
        // The time is taken before parsing, so parse cost is not counted as router latency.
        auto now = Clock::now();
        auto body = parse_json(request.body);
        if (body.ok()) {
            auto content = parse_json((*body).value("content", ""));
            std::string text = content.ok() ? content->value("text", "") : "";
            if (text.rfind("echo m", 0) == 0) {
                std::lock_guard lock(mutex);
                replies[std::atoi(text.c_str() + 6)] = now;
                arrived.notify_all();
            }
        }
        return net::Response::json(200, R"({"code":0,"data":{"message_id":"om"}})");
    });
    auto feishu_port = feishu.listen("127.0.0.1", 0);
    if (!engine_port || !feishu_port) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    std::string engine_url = "http://127.0.0.1:" + std::to_string(*engine_port);
    std::string feishu_url = "http://127.0.0.1:" + std::to_string(*feishu_port);

    // A system-assigned port for the router's health server, passed to the router through its
    // environment.
    auto port = platform::system_assigned_port("127.0.0.1");
    SpawnOptions spawn;
    spawn.program = program.string();
    spawn.args = {"serve", (root / "ws").string(), "--opencode-url", engine_url};
    spawn.env = {{"OPENCODE_ROUTER_HEALTH_PORT", std::to_string(*port)}};
    auto router = spawn_process(spawn);
    if (!router) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), router.error().c_str());
        return 1;
    }
    std::string base = "http://127.0.0.1:" + std::to_string(*port);
    // Waits for /health to answer 200, at most 200 polls 25 ms apart (about 5 s). If it never
    // does, the identity request below is the step that fails.
    for (int i = 0; i < 200; ++i) {
        auto health = http_send(json_get(base + "/health"));
        if (health && health->status == 200) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Saves the identity the webhooks use. The verification token matches the header of every
    // event, and baseUrl sends the router's outgoing calls to the local server.
    auto saved = http_send(
        json_post(base + "/identities/feishu",
                  Json{{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}, {"baseUrl", feishu_url}}));
    if (!saved || saved->status != 200) {
        std::fprintf(stderr, "cannot save the identity\n");
        return 1;
    }

    // Through the router. Each peer's first message (not counted in the figures) makes its engine session and
    // warms both processes' thread pools; it is reported on its own.
    std::vector<double> added(static_cast<std::size_t>(total), 0);
    // added holds each measured message's latency beyond the service time, by index. first holds
    // each peer's warm-up figure.
    std::vector<double> first(static_cast<std::size_t>(peers), 0);
    std::atomic<int> next{0}, failures{0};
    std::atomic<int> warm{0};
    Clock::time_point started;
    std::mutex start_mutex;
    std::condition_variable start_cv;
    std::vector<std::thread> clients;
    // Sends one event and waits up to 30 s for its reply. Latency uses the arrival time recorded
    // by the message route, not the moment this thread wakes, minus service_ms. An error status or
    // a timeout returns nothing.
    auto send_one = [&](int index, int p) -> std::optional<double> {
        auto sent_at = Clock::now();
        auto answer = http_send(json_post(base + "/webhooks/feishu/default", feishu_event(index, p)));
        if (!answer || answer->status != 200) return std::nullopt;
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::seconds(30), [&] { return replies.count(index) > 0; }))
            return std::nullopt;
        return std::chrono::duration<double, std::milli>(replies[index] - sent_at).count() - service_ms;
    };
    for (int p = 0; p < peers; ++p) {
        clients.emplace_back([&, p] {
            // Warm-up indices start at total, so they never collide with the measured indices in
            // replies.
            auto warmed = send_one(total + p, p);
            first[static_cast<std::size_t>(p)] = warmed.value_or(0);
            {
                std::unique_lock lock(start_mutex);
                // The last peer to finish its warm-up sets the start time and releases the others,
                // which wait on the same count. The measured wall time therefore begins only once
                // every peer is warm.
                if (++warm == peers) {
                    started = Clock::now();
                    start_cv.notify_all();
                } else {
                    start_cv.wait(lock, [&] { return warm == peers; });
                }
            }
            // next is a shared atomic counter, so each index from 0 to total - 1 is sent by
            // exactly one peer.
            for (int index = next++; index < total; index = next++) {
                auto took = send_one(index, p);
                if (!took) {
                    ++failures;
                    continue;
                }
                added[static_cast<std::size_t>(index)] = *took;
            }
        });
    }
    for (auto& t : clients) t.join();
    // Wall time runs from the moment all peers were warm to the last join. Messages per second
    // divides total by it.
    double wall_ms = ms_since(started);

    // The peer: the same engine called directly, same concurrency, session created once per client.
    std::vector<double> direct(static_cast<std::size_t>(total), 0);
    // The counter is reset so the direct clients share out the same 0 to total - 1 range.
    next = 0;
    auto direct_started = Clock::now();
    clients.clear();
    for (int p = 0; p < peers; ++p) {
        // Each direct client makes its own session and sends one warm prompt before it takes any
        // index.
        clients.emplace_back([&] {
            auto created = http_send(json_post(engine_url + "/session", Json::object()));
            std::string session = created ? parse_json(created->body)->value("id", "") : "";
            Json warm_prompt = {{"parts", Json::array({{{"type", "text"}, {"text", "warm"}}})}};
            (void)http_send(json_post(engine_url + "/session/" + session + "/message", warm_prompt));
            for (int index = next++; index < total; index = next++) {
                auto sent_at = Clock::now();
                Json prompt = {{"parts", Json::array({{{"type", "text"}, {"text", "m" + std::to_string(index)}}})}};
                (void)http_send(json_post(engine_url + "/session/" + session + "/message", prompt));
                // Direct overhead is the round trip minus service_ms. This is the figure printed
                // beside the router's added latency.
                direct[static_cast<std::size_t>(index)] = ms_since(sent_at) - service_ms;
            }
        });
    }
    for (auto& t : clients) t.join();
    double direct_wall_ms = ms_since(direct_started);

    (void)router->child.kill(std::chrono::milliseconds(2000));
    engine.stop();
    feishu.stop();
    std::error_code ec;
    fs::remove_all(root, ec);

    std::printf("router round trip: %d messages, %d peers, engine service time %d ms, %d failures\n", total, peers,
                service_ms, failures.load());
    std::printf("  through the router: %.1f messages/s; added latency p50 %.2f ms, p99 %.2f ms, max %.2f ms\n",
                total / (wall_ms / 1000.0), percentile(added, 0.5), percentile(added, 0.99), percentile(added, 1.0));
    std::printf(
        "  each peer's first message (makes the engine session; not counted above): added p50 %.2f ms, "
        "max %.2f ms\n",
        percentile(first, 0.5), percentile(first, 1.0));
    std::printf("  engine called directly: %.1f messages/s; overhead p50 %.2f ms, p99 %.2f ms\n",
                total / (direct_wall_ms / 1000.0), percentile(direct, 0.5), percentile(direct, 0.99));
    // Each direct client also made one session on the same engine, so subtracting peers leaves
    // only the sessions the router made.
    std::printf("  engine sessions made by the router: %d (one per peer)\n", sessions.load() - peers);
    // The exit status is 1 when any measured message failed.
    return failures.load() == 0 ? 0 : 1;
}
