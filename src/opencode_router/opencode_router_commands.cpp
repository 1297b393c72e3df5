/*
 * Registers the five opencodeRouter commands, which all run against the OpenCodeRouterManager held
 * in the command state. Info, status and config_set pass Dispatch::Async and work through the free
 * functions in opencode_router_manager.cpp. Start and stop call the manager directly.
 */
#include "commands/families.h"
#include "opencode_router/opencode_router_manager.h"

namespace lanterna {

namespace {

OpenCodeRouterManager& router_of(const CommandContext& c) { return *c.state.get<OpenCodeRouterManager>(); }

}  // namespace

void register_opencode_router_commands(Registry& r) {
    r.add(
        "opencodeRouter_info",
        [](const CommandContext& c) -> Result<Json> { return opencode_router_info(router_of(c)); }, Dispatch::Async);
    // Only workspacePath is required. When healthPort is absent, the manager picks free ports
    // itself and may try up to five of them.
    r.add("opencodeRouter_start", [](const CommandContext& c) -> Result<Json> {
        TRY(auto path, c.args.string("workspacePath"));
        TRY(auto url, c.args.opt_string("opencodeUrl"));
        TRY(auto user, c.args.opt_string("opencodeUsername"));
        TRY(auto pass, c.args.opt_string("opencodePassword"));
        TRY(auto port, c.args.opt_port("healthPort"));
        TRY(auto info, router_of(c).start({path, url, user, pass, port}));
        return to_json(info);
    });
    // Answers the snapshot taken after stopping, so "running" reflects the stopped state and the
    // remembered settings are already cleared.
    r.add("opencodeRouter_stop", [](const CommandContext& c) -> Result<Json> {
        router_of(c).stop();
        return to_json(router_of(c).snapshot());
    });
    r.add(
        "opencodeRouter_status",
        [](const CommandContext& c) -> Result<Json> { return opencode_router_status(router_of(c)); }, Dispatch::Async);
    r.add(
        "opencodeRouter_config_set",
        [](const CommandContext& c) -> Result<Json> {
            TRY(auto key, c.args.string("key"));
            TRY(auto value, c.args.string("value"));
            return opencode_router_config_set(key, value);
        },
        Dispatch::Async);
}

}  // namespace lanterna
