#include "quillion-server/server.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "common/cli.h"
#include "common/stop_signal.h"
#include "core/crypto.h"
#include "core/env.h"
#include "net/host_rule.h"
#include "net/http_server.h"
#include "quillion-server/api.h"

namespace lanterna::server_program {
namespace {

int fail(const std::string& message) { return sidecar::program_error(kProgram, message); }

// Tokens a server issued belong to it alone, even when several servers share the data folder: the host token
// (else the client token) names the server, and it stays the same for a workspace from one start to the next.
std::string realm_of(const ServerConfig& config) {
    return sha256_hex("quillion-server realm\n" + config.host_token.value_or(*config.client_token)).substr(0, 32);
}

}  // namespace

int run_server_program(const std::vector<std::string>& args) {
    for (const auto& arg : args)
        if (auto answered = sidecar::answer_help_or_version(arg, {kProgram, usage(), false})) return *answered;
    auto parsed = parse_server_config(args, [](const char* name) { return env_var(name); });
    if (!parsed) return sidecar::usage_error(kProgram, parsed.error(), usage());

    ServerState state;
    state.config = std::move(parsed).value();
    state.workspaces = served_workspaces(state.config.workspaces);
    state.default_workspace = default_workspace_id(state.workspaces, state.config.engine_directory);
    auto database = open_database(state.config.data_dir);
    if (!database) return fail(database.error());
    state.database = *database;
    state.access = std::make_unique<Access>(state.config.client_token, state.config.host_token,
                                            std::make_unique<TokenStore>(state.database, realm_of(state.config)));
    if (auto loaded = state.access->load(); !loaded) return fail("cannot read the issued tokens: " + loaded.error());
    std::optional<EngineTarget> engine;
    if (state.config.engine_base_url)
        engine =
            EngineTarget{*state.config.engine_base_url, state.config.engine_username, state.config.engine_password};
    state.proxy = std::make_unique<EngineProxy>(engine);

    net::HttpServer server(server_options());
    install_api(server, state);
    // Other devices reach a server listening beyond loopback under names it cannot know (its LAN and .local
    // addresses, a container's port mapping, a tunnel); its tokens guard it there. On loopback only our own names.
    net::HostRule hosts;
    hosts.any = !net::is_loopback_address(state.config.host);
    server.set_host_rule(std::move(hosts));
    auto port = sidecar::listen(server, state.config.host, state.config.port, [&](const std::string& why) {
        return why + fmt::format(" (another program already listens on port {})", state.config.port);
    });
    if (!port) return fail(port.error());
    state.config.port = *port;
    std::printf("%s listening on http://%s:%u (%zu workspaces)\n", kProgram, state.config.host.c_str(),
                static_cast<unsigned>(*port), state.workspaces.size());
    std::fflush(stdout);

    auto signal = sidecar::wait_for_stop();
    server.stop();
    std::printf("%s stopped%s\n", kProgram, signal ? fmt::format(" ({})", strsignal(*signal)).c_str() : "");
    std::fflush(stdout);
    return 0;
}

}  // namespace lanterna::server_program
