#include "shell/bridge_server.h"

#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <utility>

#include "core/events.h"
#include "core/executor.h"
#include "net/host_rule.h"
#include "net/http_server.h"
#include "shell/assets.h"
#include "shell/serve_policy.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 200ms;  // how often a relay waiting for its upstream head looks for a vanished client
constexpr auto kHeartbeat = 15s;
// Command and shell-service arguments are small JSON objects; relayed requests may carry uploads.
constexpr std::uint64_t kMaxArgsBody = 32ull * 1024 * 1024;
// A relayed body travels as base64 inside JSON: a third larger than the bytes it carries.
constexpr std::uint64_t kMaxRelayBody = kMaxRequestBody / 3 * 4 + 64 * 1024;
// Unsent event frames a client may fall behind by before its stream is dropped (the page reconnects).
constexpr std::size_t kEventBacklog = 4 * 1024 * 1024;
// Relayed bytes held for a slow client before the upstream transfer pauses.
constexpr std::size_t kRelayWindow = 4u * 1024 * 1024;

net::Response json_answer(int status, const Json& body) { return net::Response::json(status, to_compact_json(body)); }

net::Response error_answer(int status, const std::string& message) {
    return json_answer(status, Json{{"error", message}});
}

// Unknown command and undecodable arguments are the caller's fault; everything else is the command's.
int status_for_error(const Registry& registry, const std::string& command, const std::string& message) {
    if (!registry.contains(command)) return 400;
    if (message.rfind("invalid args `", 0) == 0) return 400;
    return 500;
}

Result<Json> parse_args(const net::Request& req) {
    if (req.body.empty()) return Json::object();
    auto parsed = parse_json(req.body);
    if (!parsed.ok()) return make_error("Invalid arguments: " + parsed.error());
    if (!parsed->is_object()) return make_error("Invalid arguments: expected a JSON object");
    return parsed;
}

// "/ipc/<name>": one path segment, as the routes have always matched.
bool single_segment(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

// What the server answers for a path no route takes: 404 without a body.
net::Response no_route() {
    net::Response res;
    res.status = 404;
    return res;
}

net::RouteOptions on_io_thread() {
    net::RouteOptions options;
    options.blocking = false;
    return options;
}

class ServeShellHost : public ShellHost {
public:
    explicit ServeShellHost(std::function<void(int)> on_exit) : on_exit_(std::move(on_exit)) {}
    // A browser tab has no zoom the server could set; failing lets the page scale its own font instead.
    Result<Json> set_zoom(double) override { return make_error("Zoom is set by the page in a browser"); }
    Result<Json> exit_process(int code) override {
        if (on_exit_) on_exit_(code);
        return Json(nullptr);
    }

private:
    std::function<void(int)> on_exit_;
};

// The event stream's keep-alive: a comment frame when nothing was sent for a while.
struct Heartbeat {
    std::mutex mutex;
    std::uint64_t timer = 0;
    std::chrono::steady_clock::time_point last_write = std::chrono::steady_clock::now();
};

void schedule_heartbeat(const std::shared_ptr<net::BodyStream>& stream, const std::shared_ptr<Heartbeat>& beat) {
    std::lock_guard lock(beat->mutex);
    if (stream->closed()) return;
    auto due = beat->last_write + kHeartbeat - std::chrono::steady_clock::now();
    auto delay = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(due), std::chrono::milliseconds(10));
    beat->timer = Executor::shared().post_after(delay, [stream, beat] {
        {
            std::lock_guard lock(beat->mutex);
            if (std::chrono::steady_clock::now() - beat->last_write >= kHeartbeat) {
                beat->last_write = std::chrono::steady_clock::now();
                if (!stream->try_write(": keep-alive\n\n")) stream->abort();
            }
        }
        schedule_heartbeat(stream, beat);
    });
}

// The upstream head of one relayed request, filled by the request's thread; the body goes to the answer's stream.
struct Relay {
    std::mutex mutex;
    std::condition_variable cv;
    bool head = false;
    int status = 0;
    HeaderList headers;
    bool ended = false;
    std::optional<std::string> error;
};

}  // namespace

BridgeServer::BridgeServer(const Registry& registry, AppState state, std::string token,
                           std::function<void(int)> on_exit)
    : registry_(registry), state_(std::move(state)), token_(std::move(token)), on_exit_(std::move(on_exit)) {
    host_ = std::make_unique<ServeShellHost>([this](int code) {
        if (on_exit_) on_exit_(code);
    });
}

BridgeServer::~BridgeServer() { stop(); }

Result<std::uint16_t> BridgeServer::start(std::uint16_t port) {
    server_ = std::make_unique<net::HttpServer>();
    install_routes();
    auto bound = server_->listen("127.0.0.1", port);
    if (!bound.ok()) {
        server_.reset();
        if (port == 0) return make_error("Failed to bind 127.0.0.1: no free port");
        return make_error(fmt::format("Failed to bind 127.0.0.1:{}: the port is in use or not allowed", port));
    }
    port_ = *bound;
    return *bound;
}

void BridgeServer::stop() {
    if (server_) server_->stop();
}

void BridgeServer::install_routes() {
    auto& svr = *server_;

    // Checked on the request head, before any body is read: a refused caller never gets to send one.
    // Only our own loopback names: anything else may be a rebound DNS name pointing a foreign page at us.
    net::HostRule hosts;
    hosts.refusal = [](const net::Request&) { return error_answer(403, "Forbidden host"); };
    svr.set_host_rule(std::move(hosts));
    svr.set_guard([this](const net::Request& req) -> std::optional<net::Response> {
        if (req.path.rfind("/ipc", 0) == 0) {
            if (!bearer_matches(req.header("Authorization"), token_))
                return error_answer(401, "Unauthorized").header("WWW-Authenticate", "Bearer");
            if (!origin_allowed(req.header("Origin"), port_)) return error_answer(403, "Forbidden origin");
        }
        return std::nullopt;
    });

    net::RouteOptions args_route;
    args_route.max_body = kMaxArgsBody;

    svr.route(
        "GET", "/ipc/events",
        [](net::Request&) {
            auto stream = std::make_shared<net::BodyStream>(kEventBacklog);
            auto beat = std::make_shared<Heartbeat>();
            // The first frame goes out at once so the page knows the stream is open.
            stream->try_write(": connected\n\n");
            int token = subscribe_events([stream, beat](const std::string& name, const Json& payload) {
                std::string frame = "event: " + name + "\ndata: " + to_compact_json(payload) + "\n\n";
                {
                    std::lock_guard lock(beat->mutex);
                    beat->last_write = std::chrono::steady_clock::now();
                }
                // Never hold up the emitting thread: a client that stopped reading loses its stream instead.
                if (!stream->try_write(std::move(frame))) stream->abort();
            });
            schedule_heartbeat(stream, beat);
            stream->on_close([token, beat] {
                unsubscribe_events(token);
                std::lock_guard lock(beat->mutex);
                Executor::shared().cancel(beat->timer);
            });
            return net::Response::streamed(200, stream, "text/event-stream")
                .header("Cache-Control", "no-store")
                .header("X-Accel-Buffering", "no");
        },
        on_io_thread());

    svr.route_prefix(
        "POST", "/ipc/",
        [this](net::Request& req) {
            const std::string& command = req.rest;
            if (!single_segment(command)) return no_route();
            auto args = parse_args(req);
            if (!args.ok()) return error_answer(400, args.error());
            if (!registry_.contains(command)) return error_answer(400, command_not_found(command).message);
            std::promise<Result<Json>> answer;
            auto future = answer.get_future();
            {
                std::lock_guard lock(command_mutex_);
                registry_.dispatch(command, *args, state_,
                                   [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
            }
            auto result = future.get();
            if (result.ok()) return json_answer(200, *result);
            return error_answer(status_for_error(registry_, command, result.error()), result.error());
        },
        args_route);

    svr.route_prefix(
        "POST", "/ipc-shell/",
        [this](net::Request& req) {
            const std::string& service = req.rest;
            if (!single_segment(service)) return no_route();
            auto args = parse_args(req);
            if (!args.ok()) return error_answer(400, args.error());
            std::promise<Result<Json>> answer;
            auto future = answer.get_future();
            run_shell_service(service, *args, *host_, [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
            auto result = future.get();
            if (result.ok()) return json_answer(200, *result);
            int status = result.error().rfind("Unknown shell service", 0) == 0 ? 400 : 500;
            return error_answer(status, result.error());
        },
        args_route);

    net::RouteOptions relay_route;
    relay_route.max_body = kMaxRelayBody;
    svr.route(
        "POST", "/ipc-http",
        [this](net::Request& req) {
            auto body = parse_json(req.body);
            if (!body.ok()) return error_answer(400, "Invalid HTTP request: " + body.error());
            auto spec = parse_http_request(*body);
            if (!spec.ok()) return error_answer(400, spec.error());

            auto relay = std::make_shared<Relay>();
            // Chunks go straight to the answer. The relay's one worker serves every request, so it never waits on
            // a client: the transfer pauses once a window's worth is unsent, and resumes as bytes go out.
            auto stream = std::make_shared<net::BodyStream>(2 * kRelayWindow);
            HttpCallbacks callbacks;
            callbacks.head = [relay](int status, const HeaderList& headers) {
                std::lock_guard lock(relay->mutex);
                relay->head = true;
                relay->status = status;
                relay->headers = headers;
                relay->cv.notify_all();
            };
            callbacks.chunk = [stream](std::string chunk) {
                if (!stream->try_write(std::move(chunk)) && !stream->closed()) stream->abort();
            };
            callbacks.window = kRelayWindow;
            callbacks.end = [relay, stream](const std::optional<std::string>& error) {
                {
                    std::lock_guard lock(relay->mutex);
                    relay->ended = true;
                    relay->error = error;
                    relay->cv.notify_all();
                }
                // A failure after the head can only be told by breaking the stream off.
                if (error)
                    stream->abort();
                else
                    stream->finish();
            };
            auto id = http_.start(std::move(*spec), std::move(callbacks));
            stream->on_sent([this, id](std::size_t bytes) { http_.consumed(id, bytes); });

            // The answer's status line waits for the upstream head.
            std::unique_lock lock(relay->mutex);
            while (!relay->head && !relay->ended) {
                relay->cv.wait_for(lock, kPoll);
                if (req.client_gone()) {
                    lock.unlock();
                    stream->abort();
                    http_.cancel(id);
                    return error_answer(502, kRequestCancelled);
                }
            }
            if (!relay->head) {
                stream->abort();
                return error_answer(502, relay->error.value_or("Request failed"));
            }
            Json pairs = Json::array();
            for (const auto& [k, v] : relay->headers) pairs.push_back(Json::array({k, v}));
            lock.unlock();
            stream->on_close([this, id] { http_.cancel(id); });
            return net::Response::streamed(200, stream, "application/octet-stream")
                .header("x-lanterna-status", std::to_string(relay->status))
                // ASCII only: header values cannot carry raw UTF-8 reliably.
                .header("x-lanterna-headers", pairs.dump(-1, ' ', true))
                .header("Cache-Control", "no-store");
        },
        relay_route);

    svr.route_prefix(
        "GET", "/",
        [](net::Request& req) {
            if (req.path.rfind("/ipc", 0) == 0) return error_answer(404, "Not found");
            const Asset* asset = resolve_asset(req.path);
            if (!asset) return error_answer(404, "Not found");
            auto res = net::Response::text(200, std::string(asset->bytes), std::string(asset->content_type));
            res.header("Content-Security-Policy", kPageCsp)
                .header("X-Content-Type-Options", "nosniff")
                .header("Referrer-Policy", "no-referrer")
                .header("X-Frame-Options", "DENY")
                .header("Cache-Control",
                        asset->path.rfind("assets/", 0) == 0 ? "public, max-age=31536000, immutable" : "no-cache");
            return res;
        },
        on_io_thread());
}

}  // namespace lanterna
