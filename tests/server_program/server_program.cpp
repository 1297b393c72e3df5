#include "server_program/server_program.h"

#include <signal.h>

namespace lanterna::testing {

using namespace std::chrono_literals;

// Each call builds a new client for the reported port, with a 5-second connect and 10-second read
// limit.
httplib::Client RunningServer::client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
}

std::optional<int> RunningServer::stop(std::chrono::milliseconds limit) {
    // Gives no status when the child never started or has already exited, so a second call does
    // nothing.
    if (!process.child.valid() || process.child.exited()) return std::nullopt;
    ::kill(process.child.pid(), SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = process.events.next_for(100ms);
        if (!event) {
            // The event stream can end without a Terminated event; the loop then stops waiting and
            // falls through to the kill.
            if (process.events.ended()) break;
            continue;
        }
        if (event->kind == ProcessEventKind::Terminated) return event->exit_code;
    }
    (void)process.child.kill(0ms);
    return std::nullopt;
}

RunningServer::~RunningServer() {
    // Kills a server still running when the test drops it, so a failed assertion that skips stop
    // does not leave the child behind.
    if (process.child.valid() && !process.child.exited()) (void)process.child.kill(0ms);
}

std::filesystem::path ServerProgramTest::program() {
    return std::filesystem::path(LANTERNA_BINARY_DIR) / "quillion-server";
}

std::vector<EnvChange> ServerProgramTest::token_env(std::vector<EnvChange> env) const {
    // The two tokens come first and the caller's changes follow them in the same list.
    std::vector<EnvChange> out = {{"QUILLION_TOKEN", kClientToken}, {"QUILLION_HOST_TOKEN", kHostToken}};
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

std::unique_ptr<RunningServer> ServerProgramTest::start(std::vector<std::string> args, std::vector<EnvChange> env) {
    bool has_port = false, has_data = false;
    for (const auto& a : args) {
        has_port |= a == "--port";
        has_data |= a == "--data-dir";
    }
    // Port 0 is passed when the caller names none, so the real port is learned from the listening
    // line below.
    if (!has_port) args.insert(args.end(), {"--port", "0"});
    // The default data folder is under the test's temporary root, so each test gets its own.
    if (!has_data) args.insert(args.end(), {"--data-dir", data_dir().string()});
    SpawnOptions options;
    options.program = program().string();
    options.args = args;
    options.env = std::move(env);
    options.cwd = root;
    auto spawned = spawn_process(options);
    if (!spawned) {
        ADD_FAILURE() << "cannot start quillion-server: " << spawned.error();
        return nullptr;
    }
    auto server = std::make_unique<RunningServer>();
    server->process = std::move(*spawned);
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = server->process.events.next_for(100ms);
        if (!event) {
            if (server->process.events.ended()) break;
            continue;
        }
        // The child ending or failing before it prints the listening line means it will never be
        // ready.
        if (event->kind == ProcessEventKind::Terminated || event->kind == ProcessEventKind::Error) break;
        // Output may arrive in pieces, so it is accumulated and searched as a whole, and the port
        // is read only once the line's newline has come, so a port split across two events is not
        // cut short.
        server->output += event->data;
        auto at = server->output.find("listening on http://");
        if (at == std::string::npos) continue;
        auto line_end = server->output.find('\n', at);
        if (line_end == std::string::npos) continue;
        auto colon = server->output.rfind(':', server->output.find(' ', at + 20));
        server->port = static_cast<std::uint16_t>(std::stoi(server->output.substr(colon + 1)));
        return server;
    }
    ADD_FAILURE() << "quillion-server did not report that it listens; it printed: " << server->output;
    return nullptr;
}

RunOutput ServerProgramTest::run(std::vector<std::string> args, std::vector<EnvChange> env) {
    SpawnOptions options;
    options.program = program().string();
    options.args = std::move(args);
    options.env = std::move(env);
    options.cwd = root;
    auto out = run_process(options, 10s);
    if (!out) {
        ADD_FAILURE() << out.error();
        // After recording the failure a default RunOutput is returned, so the test can go on to
        // its checks.
        return {};
    }
    return *out;
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
httplib::Headers host_header(const std::string& token) { return {{"X-Quillion-Host-Token", token}}; }

Json body_json(const httplib::Result& result) {
    // A request that got no response yields an empty Json value.
    if (!result) return Json();
    // Parsing with exceptions turned off gives a discarded value for a body that is not JSON,
    // which is mapped to an empty Json too.
    auto parsed = Json::parse(result->body, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
}

}  // namespace lanterna::testing
