/*
 * Keeps the workspace list and reads and writes the state file that carries it between runs.
 * Workspace ids come from a hash of the normalised path, so add, restore, find and activate all
 * match records by id rather than by path text. The process identities written to the file are
 * read back by read_previous_run and checked with same_process. A later daemon therefore acts only
 * on a pid whose start time, and command line when one was recorded, still match.
 */
#include "quillion-orchestrator/daemon_state.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/crypto.h"
#include "core/files.h"
#include "core/text.h"
#include "orchestrator/orchestrator_daemon.h"

namespace lanterna::orchestrator_program {

namespace fs = std::filesystem;

std::string workspace_id_for(const std::string& normalised_path) {
    // Equal normalised paths give equal ids, so "/a/b" and "/a/b/" match only because normalising
    // drops the trailing slash first.
    return "ws_" + sha256_hex(normalised_path).substr(0, 12);
}

Result<std::string> normalise_workspace_path(const std::string& raw) {
    std::string text = trim(raw);
    if (text.empty()) return make_error("`path` is required");
    // lexically_normal folds "." and ".." without touching the disk, and symlinks are not
    // resolved. For example " /home/u/./proj/ " becomes "/home/u/proj/", and then "/home/u/proj".
    fs::path path = fs::path(text).lexically_normal();
    if (!path.is_absolute()) return make_error(fmt::format("`path` must be an absolute folder path, not \"{}\"", text));
    // The root "/" keeps its single slash because the stripping stops at length 1.
    std::string out = path.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

Result<OrchestratorWorkspace> WorkspaceList::add(const std::string& raw_path, const std::optional<std::string>& name,
                                                 std::uint64_t now_ms) {
    TRY(auto path, normalise_workspace_path(raw_path));
    std::string id = workspace_id_for(path);
    std::optional<std::string> given;
    // A blank name counts as none, so it neither renames a found record nor names a new one.
    if (name && !is_blank(*name)) given = trim(*name);
    // A known id returns the stored record with created_at and last_used_at unchanged.
    for (auto& item : items_) {
        if (item.id != id) continue;
        if (given) item.name = *given;
        return item;
    }
    OrchestratorWorkspace w;
    w.id = id;
    std::string folder = fs::path(path).filename().string();
    // Without a name, the last path component names the workspace. A path with no filename, such
    // as "/", is named by the whole path.
    w.name = given.value_or(folder.empty() ? path : folder);
    w.path = path;
    w.workspace_type = "local";
    w.directory = path;
    w.created_at = now_ms;
    w.last_used_at = now_ms;
    items_.push_back(w);
    return w;
}

const OrchestratorWorkspace* WorkspaceList::find(const std::string& id) const {
    for (const auto& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

// An unknown id changes nothing, not even the current active id.
bool WorkspaceList::activate(const std::string& id, std::uint64_t now_ms) {
    for (auto& item : items_) {
        if (item.id != id) continue;
        item.last_used_at = now_ms;
        active_id_ = id;
        return true;
    }
    return false;
}

void WorkspaceList::restore(std::vector<OrchestratorWorkspace> items, std::optional<std::string> active_id) {
    items_.clear();
    // A hand-edited file may repeat a folder; the first record of an id wins.
    for (auto& item : items) {
        bool seen = std::any_of(items_.begin(), items_.end(), [&](const auto& w) { return w.id == item.id; });
        // Records with a blank id are dropped as well.
        if (!seen && !is_blank(item.id)) items_.push_back(std::move(item));
    }
    active_id_.reset();
    // Checked against the records kept after de-duplication.
    if (active_id && find(*active_id)) active_id_ = active_id;
}

Json identity_json(const platform::ProcessIdentity& identity) {
    Json j = Json::object();
    j["pid"] = identity.pid;
    j["startTicks"] = identity.start_ticks;
    j["commandLine"] = identity.command_line;
    return j;
}

std::optional<platform::ProcessIdentity> parse_identity(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto pid = value.find("pid");
    auto ticks = value.find("startTicks");
    auto line = value.find("commandLine");
    // All three fields must be present. startTicks must hold an unsigned integer and commandLine
    // an array, or the whole record is refused.
    if (pid == value.end() || !pid->is_number_integer() || ticks == value.end() || !ticks->is_number_unsigned() ||
        line == value.end() || !line->is_array())
        return std::nullopt;
    platform::ProcessIdentity id;
    id.pid = pid->get<int>();
    id.start_ticks = ticks->get<std::uint64_t>();
    for (const auto& word : *line) {
        // One non-string word rejects the whole identity rather than leaving a shortened command
        // line.
        if (!word.is_string()) return std::nullopt;
        id.command_line.push_back(word.get<std::string>());
    }
    // A zero or negative pid is refused even when the record is otherwise well formed.
    if (id.pid <= 0) return std::nullopt;
    return id;
}

bool same_process(const platform::ProcessIdentity& recorded) {
    auto now = platform::process_identity(recorded.pid);
    // An empty recorded command line: taken before the child had its own (see the engine's spawn); the pid with
    // its start time still names one process only.
    return now && now->start_ticks == recorded.start_ticks &&
           (recorded.command_line.empty() || now->command_line == recorded.command_line);
}

PreviousRun read_previous_run(const fs::path& data_dir) {
    PreviousRun run;
    auto text = read_file(data_dir / kOrchestratorStateFileName);
    if (!text.ok()) return run;
    auto json = parse_json(*text);
    if (!json.ok() || !json->is_object()) return run;
    // The process records stand on their own: a file Lanterna cannot read must still lead us to the engine.
    if (auto processes = json->find("processes"); processes != json->end() && processes->is_object()) {
        if (auto d = processes->find("daemon"); d != processes->end()) run.processes.daemon = parse_identity(*d);
        if (auto e = processes->find("engine"); e != processes->end()) run.processes.engine = parse_identity(*e);
    }
    auto state = parse_orchestrator_state_file(*json);
    // From here a parse failure still returns the process records, but no workspaces, active id,
    // base URL or token.
    if (!state.ok()) return run;
    run.workspaces = std::move(state->workspaces);
    run.active_id = state->report.active_id;
    if (state->report.daemon) run.processes.daemon_base_url = state->report.daemon->base_url;
    // The token comes from its own file in the data directory, not from the state file.
    run.processes.daemon_token = read_orchestrator_token_file(data_dir.string());
    return run;
}

Status write_state_file(const fs::path& data_dir, const Json& state) {
    // The directory is created first, so a fresh data directory can be written to.
    if (auto st = create_dirs(data_dir); !st.ok())
        return make_error(fmt::format("Failed to create {}: {}", data_dir.string(), st.error()));
    auto path = data_dir / kOrchestratorStateFileName;
    // A newline is added after the pretty-printed JSON, and a write error is reported together
    // with the file's path.
    if (auto st = write_file_atomic(path, to_pretty_json(state) + "\n", fs::perms(0600)); !st.ok())
        return make_error(fmt::format("Failed to write {}: {}", path.string(), st.error()));
    return ok_status();
}

}  // namespace lanterna::orchestrator_program
