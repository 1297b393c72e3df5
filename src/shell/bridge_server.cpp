#include "shell/bridge_server.h"

#include <fmt/format.h>
#include <httplib.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "core/events.h"
#include "platform/linux/shell/peer_socket.h"
#include "shell/assets.h"
#include "shell/serve_policy.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

constexpr auto kPoll = 200ms;  // how often a waiting stream looks for a vanished client
constexpr auto kHeartbeat = 15s;
constexpr std::size_t kRelayWindow = 4u * 1024 * 1024;  // relayed bytes held for a slow client before pausing

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(to_compact_json(body), "application/json");
}

void send_error(httplib::Response& res, int status, const std::string& message) {
    send_json(res, status, Json{{"error", message}});
}

// Unknown command and undecodable arguments are the caller's fault; everything else is the command's.
int status_for_error(const Registry& registry, const std::string& command, const std::string& message) {
    if (!registry.contains(command)) return 400;
    if (message.rfind("invalid args `", 0) == 0) return 400;
    return 500;
}

Result<Json> parse_args(const httplib::Request& req) {
    if (req.body.empty()) return Json::object();
    auto parsed = parse_json(req.body);
    if (!parsed.ok()) return make_error("Invalid arguments: " + parsed.error());
    if (!parsed->is_object()) return make_error("Invalid arguments: expected a JSON object");
    return parsed;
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

// Watches one client connection while its answer streams.
struct Peer {
    int fd = -1;
    Peer(std::uint16_t port, const httplib::Request& req)
        : fd(find_connection_socket(port, req.remote_addr, req.remote_port)) {}
    bool gone() const { return peer_gone(fd); }
};

struct EventQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::string> frames;
};

// What one relayed HTTP request has produced so far; filled by the request's thread, drained by the answer.
struct Relay {
    std::mutex mutex;
    std::condition_variable cv;
    bool head = false;
    int status = 0;
    HeaderList headers;
    std::deque<std::string> chunks;
    bool ended = false;
    std::optional<std::string> error;
};

}  // namespace

struct BridgeServer::Runner {
    std::thread thread;
};

BridgeServer::BridgeServer(const Registry& registry, AppState state, std::string token, std::function<void(int)> on_exit)
    : registry_(registry), state_(state), token_(std::move(token)), on_exit_(std::move(on_exit)) {
    host_ = std::make_unique<ServeShellHost>([this](int code) {
        if (on_exit_) on_exit_(code);
    });
}

BridgeServer::~BridgeServer() { stop(); }

Result<std::uint16_t> BridgeServer::start(std::uint16_t port) {
    server_ = std::make_unique<httplib::Server>();
    // Event streams and relayed requests each hold a worker for as long as they run.
    server_->new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_->set_write_timeout(30, 0);
    server_->set_keep_alive_max_count(1000);
    // A relayed body travels as base64 inside JSON: a third larger than the bytes it carries.
    server_->set_payload_max_length(kMaxRequestBody / 3 * 4 + 64 * 1024);
    // Without SO_REUSEPORT: another program of the same user must not be able to share (and steal from) our port.
    // TCP_NODELAY (inherited by accepted sockets): small answers and stream frames go out at once instead of
    // waiting on the peer's delayed acknowledgement.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    });
    install_routes();
    int bound = 0;
    if (port == 0) {
        bound = server_->bind_to_any_port("127.0.0.1");
        if (bound <= 0) return make_error("Failed to bind 127.0.0.1: no free port");
    } else {
        if (!server_->bind_to_port("127.0.0.1", port))
            return make_error(fmt::format("Failed to bind 127.0.0.1:{}: the port is in use or not allowed", port));
        bound = port;
    }
    port_ = static_cast<std::uint16_t>(bound);
    runner_ = std::make_unique<Runner>();
    runner_->thread = std::thread([this] { server_->listen_after_bind(); });
    return port_;
}

void BridgeServer::stop() {
    if (!runner_) return;
    stopping_ = true;
    server_->stop();
    if (runner_->thread.joinable()) runner_->thread.join();
    runner_.reset();
}

void BridgeServer::install_routes() {
    auto& svr = *server_;

    svr.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (!host_allowed(req.get_header_value("Host"), port_)) {
            send_error(res, 403, "Forbidden host");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.path.rfind("/ipc", 0) == 0) {
            if (!bearer_matches(req.get_header_value("Authorization"), token_)) {
                res.set_header("WWW-Authenticate", "Bearer");
                send_error(res, 401, "Unauthorized");
                return httplib::Server::HandlerResponse::Handled;
            }
            if (!origin_allowed(req.get_header_value("Origin"), port_)) {
                send_error(res, 403, "Forbidden origin");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr.Get("/ipc/events", [this](const httplib::Request& req, httplib::Response& res) {
        auto queue = std::make_shared<EventQueue>();
        int token = subscribe_events([queue](const std::string& name, const Json& payload) {
            std::string frame = "event: " + name + "\ndata: " + to_compact_json(payload) + "\n\n";
            std::lock_guard lock(queue->mutex);
            queue->frames.push_back(std::move(frame));
            queue->cv.notify_one();
        });
        auto peer = std::make_shared<Peer>(port_, req);
        res.set_header("Cache-Control", "no-store");
        res.set_header("X-Accel-Buffering", "no");
        auto last_write = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{});
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, queue, peer, last_write](size_t, httplib::DataSink& sink) {
                // The first frame goes out at once so the page knows the stream is open.
                if (*last_write == std::chrono::steady_clock::time_point{}) {
                    *last_write = std::chrono::steady_clock::now();
                    return sink.write(": connected\n\n", 13);
                }
                std::deque<std::string> frames;
                {
                    std::unique_lock lock(queue->mutex);
                    queue->cv.wait_for(lock, kPoll, [&] { return !queue->frames.empty(); });
                    frames.swap(queue->frames);
                }
                if (stopping_ || peer->gone()) return false;
                if (frames.empty()) {
                    if (std::chrono::steady_clock::now() - *last_write < kHeartbeat) return true;
                    frames.push_back(": keep-alive\n\n");
                }
                std::string out;
                for (auto& f : frames) out += f;
                *last_write = std::chrono::steady_clock::now();
                return sink.write(out.data(), out.size());
            },
            [token](bool) { unsubscribe_events(token); });
    });

    svr.Post(R"(/ipc/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string command = req.matches[1];
        auto args = parse_args(req);
        if (!args.ok()) return send_error(res, 400, args.error());
        if (!registry_.contains(command)) return send_error(res, 400, command_not_found(command).message);
        std::promise<Result<Json>> answer;
        auto future = answer.get_future();
        {
            std::lock_guard lock(command_mutex_);
            registry_.dispatch(command, *args, state_, [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
        }
        auto result = future.get();
        if (result.ok()) return send_json(res, 200, *result);
        send_error(res, status_for_error(registry_, command, result.error()), result.error());
    });

    svr.Post(R"(/ipc-shell/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string service = req.matches[1];
        auto args = parse_args(req);
        if (!args.ok()) return send_error(res, 400, args.error());
        std::promise<Result<Json>> answer;
        auto future = answer.get_future();
        run_shell_service(service, *args, *host_, [&answer](Result<Json> r) { answer.set_value(std::move(r)); });
        auto result = future.get();
        if (result.ok()) return send_json(res, 200, *result);
        int status = result.error().rfind("Unknown shell service", 0) == 0 ? 400 : 500;
        send_error(res, status, result.error());
    });

    svr.Post("/ipc-http", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_json(req.body);
        if (!body.ok()) return send_error(res, 400, "Invalid HTTP request: " + body.error());
        auto spec = parse_http_request(*body);
        if (!spec.ok()) return send_error(res, 400, spec.error());

        auto relay = std::make_shared<Relay>();
        HttpCallbacks callbacks;
        callbacks.head = [relay](int status, const HeaderList& headers) {
            std::lock_guard lock(relay->mutex);
            relay->head = true;
            relay->status = status;
            relay->headers = headers;
            relay->cv.notify_all();
        };
        callbacks.chunk = [relay](std::string chunk) {
            std::lock_guard lock(relay->mutex);
            relay->chunks.push_back(std::move(chunk));
            relay->cv.notify_all();
        };
        callbacks.end = [relay](std::optional<std::string> error) {
            std::lock_guard lock(relay->mutex);
            relay->ended = true;
            relay->error = std::move(error);
            relay->cv.notify_all();
        };
        callbacks.window = kRelayWindow;
        auto id = http_.start(std::move(*spec), std::move(callbacks));
        auto peer = std::make_shared<Peer>(port_, req);

        // The answer's status line waits for the upstream head.
        {
            std::unique_lock lock(relay->mutex);
            while (!relay->head && !relay->ended) {
                relay->cv.wait_for(lock, kPoll);
                if (stopping_ || peer->gone()) {
                    lock.unlock();
                    http_.cancel(id);
                    return send_error(res, 502, kRequestCancelled);
                }
            }
            if (!relay->head) return send_error(res, 502, relay->error.value_or("Request failed"));
            res.set_header("x-lanterna-status", std::to_string(relay->status));
            Json pairs = Json::array();
            for (const auto& [k, v] : relay->headers) pairs.push_back(Json::array({k, v}));
            // ASCII only: header values cannot carry raw UTF-8 reliably.
            res.set_header("x-lanterna-headers", pairs.dump(-1, ' ', true));
            res.set_header("Cache-Control", "no-store");
        }
        res.set_chunked_content_provider(
            "application/octet-stream",
            [this, relay, peer, id](size_t, httplib::DataSink& sink) {
                std::deque<std::string> chunks;
                bool ended = false;
                std::optional<std::string> error;
                {
                    std::unique_lock lock(relay->mutex);
                    relay->cv.wait_for(lock, kPoll, [&] { return !relay->chunks.empty() || relay->ended; });
                    chunks.swap(relay->chunks);
                    ended = relay->ended;
                    error = relay->error;
                }
                if (stopping_) return false;
                for (auto& c : chunks) {
                    if (!sink.write(c.data(), c.size())) return false;
                    http_.consumed(id, c.size());
                }
                if (ended) {
                    // A failure after the head can only be told by breaking the stream off.
                    if (error) return false;
                    sink.done();
                    return true;
                }
                if (chunks.empty() && peer->gone()) return false;
                return true;
            },
            [this, id](bool) { http_.cancel(id); });
    });

    svr.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
        if (req.path.rfind("/ipc", 0) == 0) return send_error(res, 404, "Not found");
        const Asset* asset = resolve_asset(req.path);
        if (!asset) return send_error(res, 404, "Not found");
        res.set_header("Content-Security-Policy", kPageCsp);
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("Cache-Control", asset->path.rfind("assets/", 0) == 0 ? "public, max-age=31536000, immutable"
                                                                              : "no-cache");
        res.set_content(std::string(asset->bytes), std::string(asset->content_type).c_str());
    });
}

}  // namespace lanterna
