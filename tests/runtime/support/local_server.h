#pragma once
// An HTTP server on a loopback port for the length of a test, with the routes the test gives it.
#include <httplib.h>

#include <functional>
#include <string>
#include <thread>

namespace lanterna::testing {

class LocalServer {
public:
    explicit LocalServer(const std::function<void(httplib::Server&)>& routes) {
        routes(server);
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~LocalServer() {
        server.stop();
        thread.join();
    }
    std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port) + path; }

    httplib::Server server;
    int port = 0;
    std::thread thread;
};

}  // namespace lanterna::testing
