/*
 * Picks the command from the first word and runs it. Help and version are answered directly.
 * revoke marks sessions revoked in the store and prints the count. serve is the default. Serving
 * opens the store, seeds the admin folder, installs the API on an HTTP server and listens. It then
 * blocks until a stop arrives, and stops the server.
 */
#include "lanterna-accounts/program.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "common/cli.h"
#include "common/parent_watch.h"
#include "common/stop_signal.h"
#include "lanterna-accounts/admin_files.h"
#include "lanterna-accounts/api.h"
#include "net/host_rule.h"

namespace lanterna::accounts_program {
namespace {

int fail(const std::string& message) { return sidecar::program_error(kProgram, message); }

int run_revoke(const std::vector<std::string>& args) {
    auto request = parse_revoke(args);
    if (!request) return sidecar::usage_error(kProgram, request.error(), usage());
    auto store = Store::open(request->data_dir);
    if (!store) return fail(store.error());
    // No user id means every session; the printed count covers only sessions that were not already
    // revoked.
    auto revoked = (*store)->revoke_sessions(request->all ? std::nullopt : request->user_id);
    if (!revoked) return fail("cannot revoke sessions: " + revoked.error());
    std::printf("revoked %d session%s\n", *revoked, *revoked == 1 ? "" : "s");
    return 0;
}

int run_serve(const std::vector<std::string>& args) {
    auto parsed = parse_serve_config(args);
    if (!parsed) return sidecar::usage_error(kProgram, parsed.error(), usage());
    // state is passed by reference to install_api, so it must stay alive until server.stop()
    // returns; both live to the end of this function.
    ServiceState state;
    state.config = std::move(parsed).value();
    auto store = Store::open(state.config.data_dir);
    if (!store) return fail(store.error());
    state.store = std::move(store).value();
    if (auto seeded = seed_admin_dir(state.config.admin_dir); !seeded)
        return fail(
            fmt::format("cannot create the admin folder {}: {}", state.config.admin_dir.string(), seeded.error()));

    net::HttpServer server(server_options());
    install_api(server, state);
    // The loopback names and the bound address, and the public origin's name, which a proxy in front may pass on.
    net::HostRule hosts;
    if (state.config.public_origin)
        if (auto name = net::origin_authority(*state.config.public_origin)) hosts.names.push_back(*name);
    server.set_host_rule(std::move(hosts));
    auto port = sidecar::listen(server, state.config.host, state.config.port, [&](const std::string& why) {
        return fmt::format("port {} on {} is already taken by another program ({}); choose another with --port",
                           state.config.port, state.config.host, why);
    });
    if (!port) return fail(port.error());
    std::string host = state.config.host == "0.0.0.0" || state.config.host == "::" ? "127.0.0.1" : state.config.host;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // Set only after listen, because with --port 0 the real port is known only then; a
    // --public-origin takes the place of the bound address.
    state.origin = state.config.public_origin.value_or(fmt::format("http://{}:{}", host, *port));
    std::printf("%s listening on http://%s:%u (public origin %s)\n", kProgram, host.c_str(), unsigned(*port),
                state.origin.c_str());
    std::fflush(stdout);

    sidecar::stop_when_parent_exits(state.config.exit_with_parent);
    auto signal = sidecar::wait_for_stop();
    server.stop();
    std::printf("%s stopped%s\n", kProgram, signal ? fmt::format(" ({})", strsignal(*signal)).c_str() : "");
    std::fflush(stdout);
    return 0;
}

}  // namespace

int run_accounts_program(const std::vector<std::string>& args) {
    if (!args.empty())
        if (auto answered = sidecar::answer_help_or_version(args[0], {kProgram, usage()})) return *answered;
    if (!args.empty() && args[0] == "revoke") return run_revoke(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!args.empty() && args[0] == "serve") return run_serve(std::vector<std::string>(args.begin() + 1, args.end()));
    return run_serve(args);
}

}  // namespace lanterna::accounts_program
