#pragma once
// The headless face of the app: the embedded interface and the bridge over HTTP on 127.0.0.1, guarded by a
// bearer token. Routes: POST /ipc/<command>, POST /ipc-shell/<service>, GET /ipc/events (server-sent events),
// POST /ipc-http (the native HTTP service), and every other GET serves the interface.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "commands/registry.h"
#include "core/result.h"
#include "shell/http_service.h"
#include "shell/shell_services.h"

namespace lanterna::net {
class HttpServer;
}

namespace lanterna {

class BridgeServer {
public:
    // `on_exit` runs when the page asks the process to exit (`process.exit`).
    BridgeServer(const Registry& registry, AppState state, std::string token, std::function<void(int)> on_exit = {});
    ~BridgeServer();
    BridgeServer(const BridgeServer&) = delete;
    BridgeServer& operator=(const BridgeServer&) = delete;

    // Binds 127.0.0.1:port (0 = a free port) and serves on background threads; answers the bound port.
    Result<std::uint16_t> start(std::uint16_t port);
    void stop();
    std::uint16_t port() const { return port_.load(); }

private:
    void install_routes();

    const Registry& registry_;
    AppState state_;
    std::string token_;
    std::function<void(int)> on_exit_;
    std::unique_ptr<net::HttpServer> server_;
    std::unique_ptr<ShellHost> host_;
    HttpService http_;
    std::mutex command_mutex_;  // commands run one at a time, as on the window's main thread
    std::atomic<std::uint16_t> port_{0};
};

}  // namespace lanterna
