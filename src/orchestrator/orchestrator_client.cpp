/*
 * Talks HTTP to the orchestrator daemon. Each call goes through to_daemon for the bearer token and
 * a time limit, and most calls then parse the answer's JSON into a record, giving parse failures a
 * fixed prefix. wait_for_orchestrator_health polls the health call until it succeeds or time runs
 * out. orchestrator_status starts from the state file in the data directory and, when that file
 * names a daemon, overrides it with the live health and workspace answers, using the token file
 * from the same directory.
 */
#include "orchestrator/orchestrator_client.h"

#include <fmt/format.h>

#include <thread>

#include "core/http_client.h"
#include "core/text.h"
#include "orchestrator/orchestrator_daemon.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// Every call carries the daemon's secret and a time limit.
HttpRequest to_daemon(const OrchestratorEndpoint& daemon, HttpRequest request,
                      std::chrono::milliseconds timeout = kOrchestratorCallTimeout) {
    // With an empty token no Authorization header is sent; the time-out overwrites whatever the
    // request already held.
    if (!daemon.token.empty()) request.headers.emplace_back("Authorization", "Bearer " + daemon.token);
    request.timeout = timeout;
    return request;
}

// The answer's JSON, or "{prefix}{parser's words}".
Result<Json> answer_json(const HttpResponse& response, std::string_view prefix) {
    auto json = response_json(response);
    // JSON syntax failures and record-shape failures carry the same prefix, so callers see one
    // form of message.
    if (!json.ok()) return make_error(std::string(prefix) + json.error());
    return std::move(json).value();
}

}  // namespace

Result<OrchestratorHealth> orchestrator_health(const OrchestratorEndpoint& daemon) {
    TRY(auto response, http_send_ok(to_daemon(daemon, json_get(daemon.base_url + "/health"))));
    TRY(auto json, answer_json(response, "Failed to parse response: "));
    auto health = parse_orchestrator_health(json);
    if (!health.ok()) return make_error("Failed to parse response: " + health.error());
    return std::move(health).value();
}

Result<OrchestratorHealth> wait_for_orchestrator_health(const OrchestratorEndpoint& daemon, std::uint64_t timeout_ms) {
    auto start = std::chrono::steady_clock::now();
    std::optional<std::string> last_error;
    auto elapsed = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    // Polls every 200 ms until the budget is spent; a transport failure, or an unhealthy answer
    // without error text, keeps polling, while an ok answer returns at once.
    while (elapsed() < timeout_ms) {
        auto health = orchestrator_health(daemon);
        if (!health.ok())
            last_error = health.error();
        else if (health->ok)
            return std::move(health).value();
        else if (health->error && !is_blank(*health->error))
            return make_error(*health->error);
        else
            last_error = "Orchestrator reported unhealthy";
        std::this_thread::sleep_for(200ms);
    }
    // Reports the last error seen; the generic time-out text appears only when no attempt
    // finished, e.g. with a timeout_ms of 0.
    return make_error(last_error.value_or("Timed out waiting for orchestrator"));
}

Result<OrchestratorWorkspaceList> orchestrator_list_workspaces(const OrchestratorEndpoint& daemon) {
    TRY(auto response, http_send_ok(to_daemon(daemon, json_get(daemon.base_url + "/workspaces"))));
    TRY(auto json, answer_json(response, "Failed to parse response: "));
    auto list = parse_orchestrator_workspace_list(json);
    if (!list.ok()) return make_error("Failed to parse response: " + list.error());
    return std::move(list).value();
}

Result<OrchestratorWorkspace> orchestrator_add_workspace(const OrchestratorEndpoint& daemon, const std::string& path,
                                                         bool with_name, const std::optional<std::string>& name) {
    Json body = Json::object();
    body["path"] = path;
    // with_name decides whether the "name" key appears at all; its value is whatever json_opt
    // makes of the optional.
    if (with_name) body["name"] = json_opt(name);
    TRY(auto response, http_send_ok(to_daemon(daemon, json_post(daemon.base_url + "/workspaces", body))));
    TRY(auto json, answer_json(response, "Failed to parse orchestrator response: "));
    auto workspace = parse_orchestrator_workspace_response(json);
    if (!workspace.ok()) return make_error("Failed to parse orchestrator response: " + workspace.error());
    return std::move(workspace).value();
}

Status orchestrator_activate_workspace(const OrchestratorEndpoint& daemon, const std::string& id) {
    TRY(auto response,
        http_send_ok(to_daemon(daemon, empty_post(fmt::format("{}/workspaces/{}/activate", daemon.base_url, id)))));
    (void)response;
    return ok_status();
}

void orchestrator_warm_workspace_path(const OrchestratorEndpoint& daemon, const std::string& id) {
    (void)http_send(to_daemon(daemon, json_get(fmt::format("{}/workspaces/{}/path", daemon.base_url, id))));
}

Result<bool> orchestrator_dispose_instance(const OrchestratorEndpoint& daemon, const std::string& id) {
    TRY(auto response,
        http_send_ok(to_daemon(daemon, empty_post(fmt::format("{}/instances/{}/dispose", daemon.base_url, id)))));
    TRY(auto json, answer_json(response, "Failed to parse orchestrator response: "));
    auto disposed = parse_orchestrator_dispose_response(json);
    if (!disposed.ok()) return make_error("Failed to parse orchestrator response: " + disposed.error());
    return *disposed;
}

Status orchestrator_request_shutdown(const OrchestratorEndpoint& daemon) {
    // Uses http_send rather than http_send_ok, with a 1.5 s limit, so an answer of any status
    // counts as success.
    TRY(auto response, http_send(to_daemon(daemon, empty_post(daemon.base_url + "/shutdown"), 1500ms)));
    (void)response;
    return ok_status();
}

std::optional<OrchestratorEndpoint> recorded_orchestrator_endpoint(const std::string& data_dir) {
    auto file = read_orchestrator_state_file(data_dir);
    // No state file, no daemon record or a blank base URL gives no endpoint; a missing token file
    // gives an empty token, so no header is sent.
    if (!file || !file->report.daemon || is_blank(file->report.daemon->base_url)) return std::nullopt;
    return OrchestratorEndpoint{trim(file->report.daemon->base_url),
                                read_orchestrator_token_file(data_dir).value_or("")};
}

OrchestratorStatus orchestrator_status(const std::string& data_dir, const std::optional<std::string>& last_error) {
    OrchestratorStatus status;
    status.data_dir = data_dir;
    status.last_error = last_error;
    auto file = read_orchestrator_state_file(data_dir);
    if (file) {
        status.report = file->report;
        status.workspaces = file->workspaces;
    }
    status.workspace_count = status.workspaces.size();
    // A blank active id is treated as none.
    if (status.report.active_id && is_blank(*status.report.active_id)) status.report.active_id.reset();
    // Without a recorded daemon, the file's contents are the whole answer.
    if (!status.report.daemon) return status;

    OrchestratorEndpoint daemon{status.report.daemon->base_url, read_orchestrator_token_file(data_dir).value_or("")};
    auto health = orchestrator_health(daemon);
    // An unreachable daemon keeps the file's report and workspaces and records the health error as
    // last_error.
    if (!health.ok()) {
        status.last_error = health.error();
        return status;
    }
    status.report = health->report;
    // The daemon may leave the count out; the list length then stands in.
    status.workspace_count = health->workspace_count.value_or(status.workspaces.size());
    status.running = health->ok;
    // A successful health answer clears any error the caller passed in.
    status.last_error.reset();
    auto list = orchestrator_list_workspaces(daemon);
    // A failed list call is ignored, leaving the file's workspaces and the count already chosen.
    if (list.ok()) {
        status.workspaces = list->workspaces;
        if (list->active_id && !is_blank(*list->active_id)) status.report.active_id = list->active_id;
        // When health gave no count, the live list's length is used, e.g. 3 listed workspaces give
        // a count of 3.
        if (!health->workspace_count) status.workspace_count = status.workspaces.size();
    }
    return status;
}

}  // namespace lanterna
