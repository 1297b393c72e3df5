#include "orchestrator/orchestrator_records.h"

#include <fmt/format.h>

#include <limits>

#include "core/text.h"

namespace lanterna {
namespace {

std::string type_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "a boolean";
    if (v.is_number()) return "a number";
    if (v.is_string()) return "a string";
    if (v.is_array()) return "an array";
    return "an object";
}

Error bad(std::string_view key, std::string_view expected, const Json& v) {
    return make_error(fmt::format("invalid type: {}, expected {} for `{}`", type_name(v), expected, key));
}

const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end()) return nullptr;
    return &*it;
}

Result<std::string> req_string(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v) return make_error(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return bad(key, "a string", *v);
    return v->get<std::string>();
}

Result<std::optional<std::string>> opt_string(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return bad(key, "a string", *v);
    return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<bool>> opt_bool(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::optional<bool>();
    if (!v->is_boolean()) return bad(key, "a boolean", *v);
    return std::optional<bool>(v->get<bool>());
}

Result<std::uint64_t> unsigned_value(const Json& v, const char* key, std::uint64_t max) {
    if (!v.is_number_integer() || (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0))
        return bad(key, "an unsigned integer", v);
    std::uint64_t n = v.get<std::uint64_t>();
    if (n > max) return make_error(fmt::format("invalid value: integer `{}`, out of range for `{}`", n, key));
    return n;
}

Result<std::uint64_t> req_unsigned(const Json& obj, const char* key, std::uint64_t max) {
    const Json* v = member(obj, key);
    if (!v) return make_error(fmt::format("missing field `{}`", key));
    return unsigned_value(*v, key, max);
}

Result<std::optional<std::uint64_t>> opt_unsigned(const Json& obj, const char* key, std::uint64_t max) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>();
    TRY(auto n, unsigned_value(*v, key, max));
    return std::optional<std::uint64_t>(n);
}

Status require_object(const Json& v, const char* what) {
    if (!v.is_object()) return make_error(fmt::format("invalid type: {}, expected {}", type_name(v), what));
    return ok_status();
}

constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU16 = std::numeric_limits<std::uint16_t>::max();

Result<std::optional<OrchestratorProcessState>> opt_process(const Json& obj, const char* key) {
    const Json* v = member(obj, key);
    if (!v || v->is_null()) return std::optional<OrchestratorProcessState>();
    TRY_STATUS(require_object(*v, "struct OrchestratorProcessState"));
    OrchestratorProcessState s;
    TRY(auto pid, req_unsigned(*v, "pid", kU32));
    TRY(auto port, req_unsigned(*v, "port", kU16));
    TRY(auto base_url, req_string(*v, "baseUrl"));
    TRY(auto started_at, req_unsigned(*v, "startedAt", kU64));
    s.pid = static_cast<std::uint32_t>(pid);
    s.port = static_cast<std::uint16_t>(port);
    s.base_url = std::move(base_url);
    s.started_at = started_at;
    return std::optional<OrchestratorProcessState>(s);
}

Result<Json> sidecar_info(const Json& obj) {
    const Json* v = member(obj, "sidecar");
    if (!v || v->is_null()) return Json(nullptr);
    TRY_STATUS(require_object(*v, "struct OrchestratorSidecarInfo"));
    Json out = Json::object();
    for (const char* key : {"dir", "baseUrl", "manifestUrl", "target", "source", "opencodeSource"}) {
        TRY(auto s, opt_string(*v, key));
        out[key] = json_opt(s);
    }
    TRY(auto allow, opt_bool(*v, "allowExternal"));
    out["allowExternal"] = allow ? Json(*allow) : Json(nullptr);
    return out;
}

Result<Json> binaries_info(const Json& obj) {
    const Json* v = member(obj, "binaries");
    if (!v || v->is_null()) return Json(nullptr);
    TRY_STATUS(require_object(*v, "struct OrchestratorBinaryState"));
    Json out = Json::object();
    const Json* oc = member(*v, "opencode");
    if (!oc || oc->is_null()) {
        out["opencode"] = nullptr;
        return out;
    }
    TRY_STATUS(require_object(*oc, "struct OrchestratorBinaryInfo"));
    Json info = Json::object();
    TRY(auto path, req_string(*oc, "path"));
    TRY(auto source, req_string(*oc, "source"));
    TRY(auto expected, opt_string(*oc, "expectedVersion"));
    TRY(auto actual, opt_string(*oc, "actualVersion"));
    info["path"] = path;
    info["source"] = source;
    info["expectedVersion"] = json_opt(expected);
    info["actualVersion"] = json_opt(actual);
    out["opencode"] = std::move(info);
    return out;
}

Result<OrchestratorReport> parse_report(const Json& obj) {
    OrchestratorReport r;
    TRY(auto daemon, opt_process(obj, "daemon"));
    TRY(auto opencode, opt_process(obj, "opencode"));
    TRY(auto cli, opt_string(obj, "cliVersion"));
    TRY(auto sidecar, sidecar_info(obj));
    TRY(auto binaries, binaries_info(obj));
    TRY(auto active, opt_string(obj, "activeId"));
    r.daemon = daemon;
    r.opencode = opencode;
    r.cli_version = cli;
    r.sidecar = std::move(sidecar);
    r.binaries = std::move(binaries);
    r.active_id = active;
    return r;
}

Result<OrchestratorWorkspace> parse_workspace(const Json& v) {
    TRY_STATUS(require_object(v, "struct OrchestratorWorkspace"));
    OrchestratorWorkspace w;
    TRY(auto id, req_string(v, "id"));
    TRY(auto name, req_string(v, "name"));
    TRY(auto path, req_string(v, "path"));
    TRY(auto type, req_string(v, "workspaceType"));
    TRY(auto base_url, opt_string(v, "baseUrl"));
    TRY(auto directory, opt_string(v, "directory"));
    TRY(auto created, opt_unsigned(v, "createdAt", kU64));
    TRY(auto used, opt_unsigned(v, "lastUsedAt", kU64));
    w.id = id;
    w.name = name;
    w.path = path;
    w.workspace_type = type;
    w.base_url = base_url;
    w.directory = directory;
    w.created_at = created;
    w.last_used_at = used;
    return w;
}

Result<std::vector<OrchestratorWorkspace>> parse_workspaces(const Json& obj, bool required) {
    std::vector<OrchestratorWorkspace> list;
    const Json* v = member(obj, "workspaces");
    if (!v || (v->is_null() && !required)) {
        if (required) return make_error("missing field `workspaces`");
        return list;
    }
    if (!v->is_array()) return bad("workspaces", "a sequence", *v);
    for (const auto& item : *v) {
        TRY(auto w, parse_workspace(item));
        list.push_back(std::move(w));
    }
    return list;
}

Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<OrchestratorHealth> parse_orchestrator_health(const Json& value) {
    TRY_STATUS(require_object(value, "struct OrchestratorHealth"));
    const Json* ok = member(value, "ok");
    if (!ok) return make_error("missing field `ok`");
    if (!ok->is_boolean()) return bad("ok", "a boolean", *ok);
    OrchestratorHealth h;
    h.ok = ok->get<bool>();
    TRY(auto report, parse_report(value));
    TRY(auto count, opt_unsigned(value, "workspaceCount", kU64));
    h.report = std::move(report);
    h.workspace_count = count;
    return h;
}

Result<OrchestratorStateFile> parse_orchestrator_state_file(const Json& value) {
    TRY_STATUS(require_object(value, "struct OrchestratorStateFile"));
    OrchestratorStateFile f;
    TRY(auto version, opt_unsigned(value, "version", kU32));
    TRY(auto report, parse_report(value));
    TRY(auto list, parse_workspaces(value, false));
    if (version) f.version = static_cast<std::uint32_t>(*version);
    f.report = std::move(report);
    f.workspaces = std::move(list);
    return f;
}

Result<OrchestratorWorkspaceList> parse_orchestrator_workspace_list(const Json& value) {
    TRY_STATUS(require_object(value, "struct OrchestratorWorkspaceList"));
    OrchestratorWorkspaceList l;
    TRY(auto list, parse_workspaces(value, true));
    TRY(auto active, opt_string(value, "activeId"));
    l.workspaces = std::move(list);
    l.active_id = active;
    return l;
}

Result<OrchestratorWorkspace> parse_orchestrator_workspace_response(const Json& value) {
    TRY_STATUS(require_object(value, "struct OrchestratorWorkspaceResponse"));
    const Json* w = member(value, "workspace");
    if (!w) return make_error("missing field `workspace`");
    return parse_workspace(*w);
}

Result<bool> parse_orchestrator_dispose_response(const Json& value) {
    TRY_STATUS(require_object(value, "struct OrchestratorDisposeResponse"));
    const Json* d = member(value, "disposed");
    if (!d) return make_error("missing field `disposed`");
    if (!d->is_boolean()) return bad("disposed", "a boolean", *d);
    return d->get<bool>();
}

Result<OrchestratorAuthFile> parse_orchestrator_auth_file(const Json& value) {
    TRY_STATUS(require_object(value, "struct OrchestratorAuthFile"));
    OrchestratorAuthFile a;
    TRY(auto user, opt_string(value, "opencodeUsername"));
    TRY(auto pass, opt_string(value, "opencodePassword"));
    TRY(auto project, req_string(value, "projectDir"));
    TRY(auto updated, req_unsigned(value, "updatedAt", kU64));
    a.opencode_username = user;
    a.opencode_password = pass;
    a.project_dir = project;
    a.updated_at = updated;
    return a;
}

Json to_json(const OrchestratorProcessState& s) {
    Json j = Json::object();
    j["pid"] = s.pid;
    j["port"] = s.port;
    j["baseUrl"] = s.base_url;
    j["startedAt"] = s.started_at;
    return j;
}

Json to_json(const OrchestratorWorkspace& w) {
    Json j = Json::object();
    j["id"] = w.id;
    j["name"] = w.name;
    j["path"] = w.path;
    j["workspaceType"] = w.workspace_type;
    j["baseUrl"] = json_opt(w.base_url);
    j["directory"] = json_opt(w.directory);
    j["createdAt"] = opt_u64(w.created_at);
    j["lastUsedAt"] = opt_u64(w.last_used_at);
    return j;
}

Json to_json(const OrchestratorStatus& s) {
    Json j = Json::object();
    j["running"] = s.running;
    j["dataDir"] = s.data_dir;
    j["daemon"] = s.report.daemon ? to_json(*s.report.daemon) : Json(nullptr);
    j["opencode"] = s.report.opencode ? to_json(*s.report.opencode) : Json(nullptr);
    j["cliVersion"] = json_opt(s.report.cli_version);
    j["sidecar"] = s.report.sidecar.is_null() ? Json(nullptr) : s.report.sidecar;
    j["binaries"] = s.report.binaries.is_null() ? Json(nullptr) : s.report.binaries;
    j["activeId"] = json_opt(s.report.active_id);
    j["workspaceCount"] = s.workspace_count;
    Json list = Json::array();
    for (const auto& w : s.workspaces) list.push_back(to_json(w));
    j["workspaces"] = std::move(list);
    j["lastError"] = json_opt(s.last_error);
    return j;
}

Json to_json(const OrchestratorAuthFile& a) {
    Json j = Json::object();
    j["opencodeUsername"] = json_opt(a.opencode_username);
    j["opencodePassword"] = json_opt(a.opencode_password);
    j["projectDir"] = a.project_dir;
    j["updatedAt"] = a.updated_at;
    return j;
}

}  // namespace lanterna
