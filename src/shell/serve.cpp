/*
 * Runs the headless server: it parses the serve arguments, settles the bearer token and starts the
 * BridgeServer. It then prints the URL carrying the token and polls until a stop signal arrives or
 * the server reports an exit code. Finally it stops the server and runs the exit sequence.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "core/crypto.h"
#include "core/env.h"
#include "shell/bridge_server.h"
#include "shell/event_log.h"
#include "shell/serve_policy.h"
#include "shell/shell.h"

namespace lanterna {
namespace {

// Written by the signal handler and read by the wait loop; zero means no stop signal has arrived
// yet.
std::atomic<int> g_stop_signal{0};

void on_stop_signal(int sig) { g_stop_signal = sig; }

}  // namespace

int run_serve(const ShellContext& context, int argc, char** argv) {
    std::string error;
    // Arguments start after a leading serve word, so both `lanterna serve --port 1` and a bare
    // `lanterna --port 1` parse the same way.
    int first = (argc >= 2 && std::string_view(argv[1]) == "serve") ? 2 : 1;
    ServeOptions options = parse_serve_args(argc, argv, first, error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\nusage: lanterna serve [--port N]\n", error.c_str());
        return 2;
    }
    // An unset or empty variable gets a freshly generated random token instead.
    std::string token = env_var("LANTERNA_SERVE_TOKEN").value_or("");
    if (token.empty()) {
        token = random_hex(64);
    } else if (token.size() < kMinServeTokenLength) {
        // A short token can be guessed by any local program that keeps trying.
        std::fprintf(stderr, "LANTERNA_SERVE_TOKEN is too short: %zu characters, at least %zu are needed\n",
                     token.size(), kMinServeTokenLength);
        return 2;
    }
    install_event_log();

    // -1 means no exit was requested; the server's callback stores the requested code, which ends
    // the wait loop below.
    std::atomic<int> exit_code{-1};
    AppState state = context.state;
    BridgeServer server(context.registry, state, token, [&exit_code](int code) { exit_code = code; });
    auto port = server.start(options.port);
    if (!port.ok()) {
        std::fprintf(stderr, "%s\n", port.error().c_str());
        return 1;
    }
    std::signal(SIGINT, on_stop_signal);
    std::signal(SIGTERM, on_stop_signal);
    // Ignoring SIGPIPE lets a write to a closed connection fail with an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("Lanterna is serving http://127.0.0.1:%u/#token=%s\n", unsigned(*port), token.c_str());
    std::fflush(stdout);
    if (context.interface_starting) context.interface_starting();

    while (g_stop_signal == 0 && exit_code < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    context.exit_sequence(state);
    context.exit_sequence(state);
    return exit_code < 0 ? 0 : int(exit_code);
}

}  // namespace lanterna
