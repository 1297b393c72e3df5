#include "commands/families.h"
#include "opencode_router/opencode_router_manager.h"

namespace lanterna {

void register_opencode_router_commands(Registry& r) {
    r.add(
        "opencodeRouter_info",
        [](const CommandContext& c) -> Result<Json> { return opencode_router_info(*c.state.get<OpenCodeRouterManager>()); },
        Dispatch::Async);
    r.add("opencodeRouter_start", [](const CommandContext& c) -> Result<Json> {
        TRY(auto path, c.args.string("workspacePath"));
        TRY(auto url, c.args.opt_string("opencodeUrl"));
        TRY(auto user, c.args.opt_string("opencodeUsername"));
        TRY(auto pass, c.args.opt_string("opencodePassword"));
        TRY(auto port, c.args.opt_port("healthPort"));
        TRY(auto info, c.state.get<OpenCodeRouterManager>()->start({path, url, user, pass, port}));
        return to_json(info);
    });
    r.add("opencodeRouter_stop", [](const CommandContext& c) -> Result<Json> {
        c.state.get<OpenCodeRouterManager>()->stop();
        return to_json(c.state.get<OpenCodeRouterManager>()->snapshot());
    });
    r.add(
        "opencodeRouter_status",
        [](const CommandContext& c) -> Result<Json> { return opencode_router_status(*c.state.get<OpenCodeRouterManager>()); },
        Dispatch::Async);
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
