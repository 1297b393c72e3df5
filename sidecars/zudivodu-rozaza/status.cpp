/*
 * Implements the status and config commands, which read or change the saved configuration without
 * a running router. Status builds one JSON summary, then prints it whole with --json or prints a
 * few lines taken from it. Config set applies one setting inside the store's update call.
 */
#include <fmt/format.h>

#include <cstdio>

#include "common/cli.h"
#include "core/env.h"
#include "core/text.h"
#include "zudivodu-rozaza/commands.h"
#include "zudivodu-rozaza/config.h"

namespace lanterna::router_program {

int run_status(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.switches = {"--json"};
    auto flags = sidecar::parse_flags(args, spec);
    if (!flags) return sidecar::usage_error(kProgram, flags.error(), usage());
    auto path = config_path();
    auto config = load_config(path);
    if (!config) {
        std::fprintf(stderr, "%s: %s\n", kProgram, config.error().c_str());
        return 1;
    }
    Json j = Json::object();
    j["config"] = path.string();
    Json port = nullptr;
    // healthPort stays null when it was never saved, and the text output shows that as "(not
    // set)".
    if (auto saved = config->settings.find("healthPort"); saved != config->settings.end()) port = *saved;
    j["healthPort"] = port;
    // Channels this router does not speak; kept in the shape its callers read.
    j["telegram"] = Json::array();
    j["slack"] = Json::array();
    Json opencode = Json::object();
    opencode["url"] = config->setting("opencode.url").value_or("");
    opencode["directory"] = config->setting("opencode.directory").value_or("");
    j["opencode"] = std::move(opencode);
    for (Channel channel : kChannels) {
        Json items = Json::array();
        // Identities go through public_identity, the same form in both outputs.
        for (const auto& identity : config->identity_list(channel)) items.push_back(public_identity(channel, identity));
        j[channel_name(channel)] = std::move(items);
    }
    j["bindings"] = config->bindings.size();
    j["settings"] = config->settings;
    if (flags->has("--json")) {
        std::printf("%s\n", to_pretty_json(j).c_str());
        return 0;
    }
    std::printf("config: %s\n", path.c_str());
    // dump prints the stored JSON as it is: a port saved as a number shows 3005, and one saved as
    // text shows "3005" with quotes.
    std::printf("health port: %s\n", port.is_null() ? "(not set)" : port.dump().c_str());
    std::printf("engine: %s\n", j["opencode"]["url"].get<std::string>().c_str());
    std::printf("workspace: %s\n", j["opencode"]["directory"].get<std::string>().c_str());
    for (Channel channel : kChannels) {
        std::printf("%s:", channel_name(channel));
        if (j[channel_name(channel)].empty()) std::printf(" (none)");
        for (const auto& item : j[channel_name(channel)])
            std::printf(" %s%s", item["id"].get<std::string>().c_str(),
                        item.value("enabled", true) ? "" : " (disabled)");
        std::printf("\n");
    }
    std::printf("bindings: %zu\n", config->bindings.size());
    return 0;
}

int run_config(const std::vector<std::string>& args) {
    sidecar::FlagSpec spec;
    spec.min_positional = 1;
    spec.max_positional = 3;
    auto flags = sidecar::parse_flags(args, spec);
    if (!flags) return sidecar::usage_error(kProgram, flags.error(), usage());
    const auto& words = flags->positional;
    // "path" takes no further word, so "config path x" falls through and is refused as an unknown
    // config command.
    if (words[0] == "path" && words.size() == 1) {
        std::printf("%s\n", config_path().c_str());
        return 0;
    }
    if (words[0] != "set") return sidecar::usage_error(kProgram, "unknown config command " + words[0], usage());
    // An empty VALUE is still a third word, so config set KEY "" passes this check.
    if (words.size() != 3) return sidecar::usage_error(kProgram, "config set needs KEY and VALUE", usage());
    ConfigStore store(config_path());
    auto status = store.update([&](RouterConfig& config) { return apply_setting(config, words[1], words[2]); });
    // An error from applying or saving the setting ends the command with status 1.
    if (!status) {
        std::fprintf(stderr, "%s: %s\n", kProgram, status.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace lanterna::router_program
