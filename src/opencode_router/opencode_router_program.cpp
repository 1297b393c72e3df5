/*
 * Builds the `zudivodu-rozaza` router's serve command line and environment, words its startup exit
 * and recognises port clashes, and probes its local /health endpoint. It also runs the program
 * once to completion for short subcommands. It reshapes the program's `status --json` answer into
 * a record whose fields are always present.
 */
#include "opencode_router/opencode_router_program.h"

#include <fmt/format.h>

#include "core/http_client.h"
#include "core/text.h"
#include "paths/paths.h"
#include "supervision/sidecar_program.h"

namespace lanterna {

using namespace std::chrono_literals;

// Not every router run ends: a hung program must not leave its command unanswered.
constexpr auto kRouterRunLimit = 15000ms;

std::vector<std::string> router_serve_args(const std::string& workspace_path, const std::optional<std::string>& url) {
    std::vector<std::string> args = {"serve", workspace_path};
    if (url && !is_blank(*url)) {
        args.emplace_back("--opencode-url");
        args.push_back(trim(*url));
    }
    return args;
}

std::vector<EnvChange> router_serve_env(std::uint16_t health_port, const std::optional<std::string>& username,
                                        const std::optional<std::string>& password) {
    // The health port is always set; credentials are added only when non-blank, and the shared
    // child adjustments are appended after them.
    std::vector<EnvChange> env = {{"OPENCODE_ROUTER_HEALTH_PORT", std::to_string(health_port)}};
    if (username && !is_blank(*username)) env.push_back({"OPENCODE_SERVER_USERNAME", *username});
    if (password && !is_blank(*password)) env.push_back({"OPENCODE_SERVER_PASSWORD", *password});
    for (auto& [name, value] : child_env_adjustments()) env.push_back({name, value});
    return env;
}

std::string router_startup_exit_message(std::optional<int> exit_code, const std::string& out, const std::string& err) {
    std::vector<std::string> sections;
    // Each stream is trimmed and dropped when empty: no exit code, blank stdout and stderr "boom"
    // give "OpenCodeRouter exited during startup (code -1).\n\nstderr:\nboom".
    if (auto t = trim(out); !t.empty()) sections.push_back("stdout:\n" + t);
    if (auto t = trim(err); !t.empty()) sections.push_back("stderr:\n" + t);
    std::string suffix;
    for (const auto& s : sections) suffix += "\n\n" + s;
    return fmt::format("OpenCodeRouter exited during startup (code {}).{}", exit_code.value_or(-1), suffix);
}

bool is_port_clash(const std::string& message) {
    // Matching is on lower-cased text, so "listen EADDRINUSE" and "Address already in use" both
    // count.
    auto lower = to_lower_ascii(message);
    return lower.find("port is in use") != std::string::npos || lower.find("eaddrinuse") != std::string::npos ||
           lower.find("address already in use") != std::string::npos;
}

std::optional<Json> router_health(std::uint16_t port) {
    HttpRequest request;
    request.url = fmt::format("http://127.0.0.1:{}/health", port);
    request.connect_timeout = 2000ms;
    request.timeout = 2000ms;
    auto answer = http_send(request);
    // A transport failure, any status other than 200 or a body that isn't JSON all mean not
    // healthy.
    if (!answer.ok() || answer->status != 200) return std::nullopt;
    auto json = parse_json(answer->body);
    if (!json.ok()) return std::nullopt;
    return std::move(json).value();
}

Result<RouterRun> run_router_program(const std::vector<std::string>& args) {
    SpawnOptions spawn;
    spawn.program = locate_sidecar("zudivodu-rozaza", "zudivodu-rozaza").program;
    spawn.args = args;
    for (auto& [name, value] : child_env_adjustments()) spawn.env.push_back({name, value});
    TRY(auto out, run_process(spawn, kRouterRunLimit));
    RouterRun run;
    run.status = out.exit_code.value_or(-1);
    run.stdout_text = to_valid_utf8(out.stdout_bytes);
    run.stderr_text = to_valid_utf8(out.stderr_bytes);
    // On a time-out the captured stderr is replaced, so the text reads "timed out after 15000ms".
    if (out.timed_out) run.stderr_text = fmt::format("timed out after {}ms", kRouterRunLimit.count());
    return run;
}

Json router_status_record(bool running, const std::optional<std::uint16_t>& manager_health_port, const Json& program) {
    // Yields null when the answer isn't an object or lacks the key, so every field below falls
    // back to a default.
    auto member = [&](const char* key) -> const Json* {
        if (!program.is_object()) return nullptr;
        auto it = program.find(key);
        return it == program.end() ? nullptr : &*it;
    };
    Json j = Json::object();
    j["running"] = running;
    const Json* config = member("config");
    j["config"] = config && config->is_string() ? *config : Json("");
    // The manager's own port wins, then the program's non-null healthPort, else null.
    if (manager_health_port) {
        j["healthPort"] = *manager_health_port;
    } else if (const Json* hp = member("healthPort"); hp && !hp->is_null()) {
        j["healthPort"] = *hp;
    } else {
        j["healthPort"] = nullptr;
    }
    // Each channel becomes {"items": [...]}, with an empty array when the member is missing or
    // isn't an array.
    for (const char* channel : {"telegram", "slack"}) {
        const Json* items = member(channel);
        Json wrapped = Json::object();
        wrapped["items"] = items && items->is_array() ? *items : Json::array();
        j[channel] = std::move(wrapped);
    }
    Json opencode = Json::object();
    const Json* oc = member("opencode");
    std::string url, directory;
    if (oc && oc->is_object()) {
        if (auto u = oc->find("url"); u != oc->end() && u->is_string()) url = u->get<std::string>();
        if (auto d = oc->find("directory"); d != oc->end() && d->is_string()) directory = d->get<std::string>();
    }
    opencode["url"] = url;
    // "url" is always present, "" by default, while "directory" appears only when non-empty.
    if (!directory.empty()) opencode["directory"] = directory;
    j["opencode"] = std::move(opencode);
    return j;
}

}  // namespace lanterna
