/*
 * Decodes the orchestrator's JSON answers and files into typed records through RecordFields, and
 * encodes records back to JSON. Each decoder opens the value as a named record, reads required and
 * optional fields in order, and TRY returns the first field error unchanged. The health answer and
 * the state file share parse_report. sidecar and binaries are normalised into JSON objects with a
 * fixed key set, using null where a value is absent. Integers are range-checked against their
 * target width before they are narrowed.
 */
#include "orchestrator/orchestrator_records.h"

#include <fmt/format.h>

#include <limits>

#include "core/record_fields.h"
#include "core/text.h"

namespace lanterna {
namespace {

// These limits go to unsigned_int so that an out-of-range number fails with the named type ("u32",
// "u16", "u64") instead of being truncated.
constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
constexpr auto kU32 = std::numeric_limits<std::uint32_t>::max();
constexpr auto kU16 = std::numeric_limits<std::uint16_t>::max();

Result<std::optional<OrchestratorProcessState>> opt_process(const RecordFields& obj, const char* key) {
    using Out = std::optional<OrchestratorProcessState>;
    TRY(auto v, obj.opt_record(key, "OrchestratorProcessState"));
    // No record under the key gives an empty optional. Once the record is present, all four fields
    // are required.
    if (!v) return Out{};
    OrchestratorProcessState s;
    TRY(auto pid, v->unsigned_int("pid", kU32, "u32"));
    TRY(auto port, v->unsigned_int("port", kU16, "u16"));
    TRY(s.base_url, v->string("baseUrl"));
    TRY(s.started_at, v->unsigned_int("startedAt", kU64, "u64"));
    // These casts cannot truncate because the values were checked against kU32 and kU16 above.
    // Example: port 70000 already fails at unsigned_int("port").
    s.pid = static_cast<std::uint32_t>(pid);
    s.port = static_cast<std::uint16_t>(port);
    return Out{s};
}

Result<Json> sidecar_info(const RecordFields& obj) {
    TRY(auto v, obj.opt_record("sidecar", "OrchestratorSidecarInfo"));
    if (!v) return Json(nullptr);
    Json out = Json::object();
    // All six string keys are always written, null when missing, so consumers see the same shape
    // whatever the daemon sent.
    for (const char* key : {"dir", "baseUrl", "manifestUrl", "target", "source", "opencodeSource"}) {
        TRY(auto s, v->opt_string(key));
        out[key] = json_opt(s);
    }
    TRY(auto allow, v->opt_bool("allowExternal"));
    // allowExternal keeps its boolean when present and becomes null otherwise.
    out["allowExternal"] = allow ? Json(*allow) : Json(nullptr);
    return out;
}

Result<Json> binaries_info(const RecordFields& obj) {
    TRY(auto v, obj.opt_record("binaries", "OrchestratorBinaryState"));
    if (!v) return Json(nullptr);
    Json out = Json::object();
    TRY(auto oc, v->opt_record("opencode", "OrchestratorBinaryInfo"));
    // A binaries record without opencode becomes {"opencode": null}. When opencode is present,
    // path and source are required and both version strings are optional.
    if (!oc) {
        out["opencode"] = nullptr;
        return out;
    }
    Json info = Json::object();
    TRY(auto path, oc->string("path"));
    TRY(auto source, oc->string("source"));
    TRY(auto expected, oc->opt_string("expectedVersion"));
    TRY(auto actual, oc->opt_string("actualVersion"));
    info["path"] = path;
    info["source"] = source;
    info["expectedVersion"] = json_opt(expected);
    info["actualVersion"] = json_opt(actual);
    out["opencode"] = std::move(info);
    return out;
}

// The order of the TRY lines decides which error is reported when several fields are bad.
Result<OrchestratorReport> parse_report(const RecordFields& obj) {
    OrchestratorReport r;
    TRY(r.daemon, opt_process(obj, "daemon"));
    TRY(r.opencode, opt_process(obj, "opencode"));
    TRY(r.cli_version, obj.opt_string("cliVersion"));
    TRY(r.sidecar, sidecar_info(obj));
    TRY(r.binaries, binaries_info(obj));
    TRY(r.active_id, obj.opt_string("activeId"));
    return r;
}

Result<OrchestratorWorkspace> parse_workspace(const Json& value) {
    TRY(auto v, RecordFields::open(value, "OrchestratorWorkspace"));
    OrchestratorWorkspace w;
    TRY(w.id, v.string("id"));
    TRY(w.name, v.string("name"));
    TRY(w.path, v.string("path"));
    TRY(w.workspace_type, v.string("workspaceType"));
    TRY(w.base_url, v.opt_string("baseUrl"));
    TRY(w.directory, v.opt_string("directory"));
    // These calls go to RecordFields' member opt_u64, not to the encoder helper of the same name
    // below.
    TRY(w.created_at, v.opt_u64("createdAt"));
    TRY(w.last_used_at, v.opt_u64("lastUsedAt"));
    return w;
}

// The list is required in the daemon's list answer and optional in the state file.
Result<std::vector<OrchestratorWorkspace>> parse_workspaces(const RecordFields& obj, bool required) {
    std::vector<OrchestratorWorkspace> list;
    const Json* v = obj.find("workspaces");
    // Cases: key missing and required gives a missing_field error; missing or null and optional
    // gives an empty list; null and required falls through to the array check and gives an
    // invalid-type error.
    if (!v || (v->is_null() && !required)) {
        if (required) return missing_field("workspaces");
        return list;
    }
    if (!v->is_array()) return make_error(invalid_type_text(*v, "a sequence"));
    // The first workspace that fails to decode aborts the whole list.
    for (const auto& item : *v) {
        TRY(auto w, parse_workspace(item));
        list.push_back(std::move(w));
    }
    return list;
}

// The encoder counterpart of optional numbers: an absent value is written as null, not omitted.
Json opt_u64(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<OrchestratorHealth> parse_orchestrator_health(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "OrchestratorHealth"));
    OrchestratorHealth h;
    TRY(h.ok, fields.boolean("ok"));
    TRY(h.report, parse_report(fields));
    TRY(h.workspace_count, fields.opt_u64("workspaceCount"));
    TRY(h.error, fields.opt_string("error"));
    return h;
}

Result<OrchestratorStateFile> parse_orchestrator_state_file(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "OrchestratorStateFile"));
    OrchestratorStateFile f;
    TRY(auto version, fields.opt_unsigned_int("version", kU32, "u32"));
    // An absent version leaves f.version empty, and anything above the u32 range fails.
    if (version) f.version = static_cast<std::uint32_t>(*version);
    TRY(f.report, parse_report(fields));
    TRY(f.workspaces, parse_workspaces(fields, false));
    return f;
}

Result<OrchestratorWorkspaceList> parse_orchestrator_workspace_list(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "OrchestratorWorkspaceList"));
    OrchestratorWorkspaceList l;
    TRY(l.workspaces, parse_workspaces(fields, true));
    TRY(l.active_id, fields.opt_string("activeId"));
    return l;
}

Result<OrchestratorWorkspace> parse_orchestrator_workspace_response(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "OrchestratorWorkspaceResponse"));
    const Json* w = fields.find("workspace");
    // Only the presence of the key is checked here; the value's shape is left to parse_workspace.
    if (!w) return missing_field("workspace");
    return parse_workspace(*w);
}

Result<bool> parse_orchestrator_dispose_response(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "OrchestratorDisposeResponse"));
    // disposed is required and must be a boolean.
    return fields.boolean("disposed");
}

Result<OrchestratorAuthFile> parse_orchestrator_auth_file(const Json& value) {
    TRY(auto fields, RecordFields::open(value, "OrchestratorAuthFile"));
    OrchestratorAuthFile a;
    TRY(a.opencode_username, fields.opt_string("opencodeUsername"));
    TRY(a.opencode_password, fields.opt_string("opencodePassword"));
    TRY(a.project_dir, fields.string("projectDir"));
    // updatedAt is required, while both credentials may be absent.
    TRY(a.updated_at, fields.unsigned_int("updatedAt", kU64, "u64"));
    return a;
}

Json to_json(const OrchestratorProcessState& s) {
    Json j = Json::object();
    // Every key is written, so encoded records have a fixed shape.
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
    // A non-null sidecar or binaries value is copied as the already normalised object.
    j["sidecar"] = s.report.sidecar.is_null() ? Json(nullptr) : s.report.sidecar;
    j["binaries"] = s.report.binaries.is_null() ? Json(nullptr) : s.report.binaries;
    j["activeId"] = json_opt(s.report.active_id);
    // Always a number, because the status record defaults the count to 0.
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
