// Export and import of a workspace's configuration through the two commands' functions: the archive's
// entries and manifest, the report, the imported workspace record, and every message the commands answer.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/json.h"
#include "support/temp_env.h"
#include "workspace/archive_export.h"
#include "workspace/archive_import.h"
#include "workspace/state.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_shell;
using testing::write_text;

// Runs a shell command through popen and returns everything it wrote to standard output, read in
// 4096-byte chunks until fread returns zero; the exit status is discarded, and an empty string
// comes back when the pipe cannot be opened.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Splits text at each newline and drops the newline characters; a final newline adds no empty
// element, so "a\nb\n" gives {"a","b"}, while "a\n\nb" keeps the empty middle line and empty input
// gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Turns a success into the marker "<ok>", so comparing against an expected message fails with a
// readable value instead of reading an error from a successful result.
std::string error_of(const Result<Json>& result) { return result.ok() ? "<ok>" : result.error(); }

// Each test starts from a workspace folder holding files to export, a secret file, a commented
// engine config and a symlink leading outside, plus a saved state with three records: this local
// workspace (selected and watched), a remote one and a local one whose folder is never created.
class ArchiveRoundTripTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        workspace = root / "ws";
        write_text(workspace / "opencode.json", "{\n  \"model\": \"anthropic/x\"\n}\n");
        write_text(workspace / "opencode.jsonc", "// never exported\n{}");
        // The stale authorizedRoots and the unknown "extra" key let the import test show that both
        // are replaced: the imported file keeps only version, workspace and one root pointing at
        // the import target.
        write_text(workspace / ".opencode/quillion.json",
                   R"({"version":1,"workspace":{"name":"Team Setup","createdAt":5,"preset":"automation"},)"
                   R"("authorizedRoots":["/old/place","/other"],"extra":true})");
        write_text(workspace / ".opencode/skills/a/SKILL.md", "---\nname: a\n---\nSkill A\n");
        write_text(workspace / ".opencode/.env", "TOKEN=secret");
        write_text(root / "outside.txt", "outside");
        // A symlink to a file outside the workspace: the export neither packs it nor lists it as
        // excluded, so included stays 3 and excluded holds only the secret file.
        fs::create_symlink(root / "outside.txt", workspace / ".opencode/linked.md");

        WorkspaceState state;
        auto local = make_local_workspace("ws", normalize_local_path(workspace.string()), "starter", 1);
        local_id = local.id;
        state.workspaces.push_back(local);
        WorkspaceInfo remote;
        remote.workspace_type = WorkspaceType::Remote;
        remote.remote_type = RemoteType::OpenCode;
        remote.base_url = "http://127.0.0.1:9";
        remote.name = "remote";
        remote.preset = "remote";
        // The id is derived from the record's fields, so it is computed only after type, URL, name
        // and preset are set.
        remote.id = derive_workspace_id(remote);
        remote_id = remote.id;
        state.workspaces.push_back(remote);
        // Its folder never exists on disk, which the export message test needs for the
        // path-not-found error.
        auto gone = make_local_workspace("gone", normalize_local_path((root / "gone").string()), "starter", 2);
        gone_id = gone.id;
        state.workspaces.push_back(gone);
        state.selected_workspace_id = local_id;
        // Import later moves selection to the new workspace but must leave this watched id in
        // place.
        state.watched_workspace_id = local_id;
        ASSERT_TRUE(save_workspace_state(state).ok());
    }

    fs::path workspace;
    std::string local_id, remote_id, gone_id;
};

// Export trims surrounding spaces from both arguments and creates the missing nested parent
// folders; the report counts three packed files and leaves the manifest out of that count.
TEST_F(ArchiveRoundTripTest, ExportWritesEntriesManifestAndReport) {
    fs::path out = root / "exports/nested/config.zip";
    auto report = workspace_export_config("  " + local_id + " ", " " + out.string() + "  ");
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(to_compact_json(*report),
              R"({"outputPath":")" + out.string() + R"(","included":3,"excluded":[".opencode/.env"]})");

    ASSERT_EQ(run_shell("unzip -tqq '" + out.string() + "'"), 0) << "the zip tool must accept the archive";
    // The archive lists the engine config first and the manifest last; the two files under the
    // hidden folder may come in either order, so they are compared as a set.
    auto names = lines(capture("unzip -Z1 '" + out.string() + "'"));
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names.front(), "opencode.json");
    EXPECT_EQ(names.back(), "manifest.json");
    EXPECT_EQ((std::set<std::string>{names[1], names[2]}),
              (std::set<std::string>{".opencode/quillion.json", ".opencode/skills/a/SKILL.md"}));
    std::string verbose = capture("unzip -v '" + out.string() + "'");
    // unzip -v names each entry's method; no "Stored" means every entry, manifest included, was
    // compressed.
    EXPECT_EQ(verbose.find("Stored"), std::string::npos) << verbose;

    std::string manifest_text = capture("unzip -p '" + out.string() + "' manifest.json");
    // rfind from position 0 is a starts-with check: the manifest is pretty-printed with two-space
    // indent, begins with createdAtMs and ends without a newline.
    EXPECT_EQ(manifest_text.rfind("{\n  \"createdAtMs\": ", 0), 0u) << manifest_text;
    EXPECT_NE(manifest_text.back(), '\n');
    auto manifest = parse_json(manifest_text);
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    std::vector<std::string> keys;
    for (auto it = manifest->begin(); it != manifest->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"createdAtMs", "excluded", "included", "version", "workspace"}));
    // The included list equals the archive entries minus the final manifest entry, in the same
    // order.
    EXPECT_EQ((*manifest)["included"], Json(std::vector<std::string>(names.begin(), names.end() - 1)));
    EXPECT_EQ((*manifest)["excluded"], Json::array({".opencode/.env"}));
    EXPECT_EQ((*manifest)["version"], 1);
    // The manifest's workspace record carries only id, name and path, and the name is the state
    // record's "ws", not the name stored in the workspace file.
    EXPECT_EQ(to_compact_json((*manifest)["workspace"]), R"({"id":")" + local_id + R"(","name":"ws","path":")" +
                                                             normalize_local_path(workspace.string()) + R"("})");
}

// Import trims both paths, unpacks into a new folder, adds a local record and returns the updated
// list.
TEST_F(ArchiveRoundTripTest, ImportReproducesFilesAndAddsTheSelectedWorkspace) {
    fs::path out = root / "config.zip";
    ASSERT_TRUE(workspace_export_config(local_id, out.string()).ok());

    fs::path target = root / "imported";
    auto list = workspace_import_config(" " + out.string() + " ", "  " + target.string() + " ", std::nullopt);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(read_text(target / "opencode.json"), read_text(workspace / "opencode.json"));
    EXPECT_EQ(read_text(target / ".opencode/skills/a/SKILL.md"), read_text(workspace / ".opencode/skills/a/SKILL.md"));
    EXPECT_FALSE(fs::exists(target / ".opencode/.env"));
    EXPECT_FALSE(fs::exists(target / ".opencode/linked.md"));
    EXPECT_FALSE(fs::exists(target / "manifest.json"));
    EXPECT_FALSE(fs::exists(target / "opencode.jsonc"));
    // The workspace file is rewritten with two-space indent and no trailing newline: its workspace
    // fields are kept, the "extra" key is dropped and authorizedRoots becomes just the target
    // path.
    EXPECT_EQ(read_text(target / ".opencode/quillion.json"),
              "{\n  \"version\": 1,\n  \"workspace\": {\n    \"name\": \"Team Setup\",\n    \"createdAt\": 5,\n"
              "    \"preset\": \"automation\"\n  },\n  \"authorizedRoots\": [\n    \"" +
                  target.string() + "\"\n  ]\n}");

    // The new record's id follows from the normalized target path, so the test can compute it
    // independently.
    std::string id = local_workspace_id(normalize_local_path(target.string()));
    EXPECT_EQ((*list)["selectedId"], id);
    EXPECT_EQ((*list)["watchedId"], local_id);
    const Json& added = (*list)["workspaces"].back();
    EXPECT_EQ(added["id"], id);
    EXPECT_EQ(added["name"], "Team Setup");
    EXPECT_EQ(added["preset"], "automation");
    EXPECT_EQ(added["path"], normalize_local_path(target.string()));
    EXPECT_EQ(added["workspaceType"], "local");
    EXPECT_TRUE(added["remoteType"].is_null());
    EXPECT_TRUE(added["createdAt"].is_number_unsigned());

    auto state = load_workspace_state();
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->selected_workspace_id, id);
    EXPECT_EQ(state->workspaces.size(), 4u);

    // A given name (trimmed) wins over the file's; a blank one counts as not given.
    auto named = workspace_import_config(out.string(), (root / "second").string(), std::string("  Renamed  "));
    ASSERT_TRUE(named.ok()) << named.error();
    EXPECT_EQ((*named)["workspaces"].back()["name"], "Renamed");
    // Each import goes to a fresh target folder, so every call appends a record at the end of the
    // list.
    auto blank = workspace_import_config(out.string(), (root / "third").string(), std::string("   "));
    ASSERT_TRUE(blank.ok()) << blank.error();
    EXPECT_EQ((*blank)["workspaces"].back()["name"], "Team Setup");
}

TEST_F(ArchiveRoundTripTest, NonAsciiNamesSurviveTheRoundTrip) {
    write_text(workspace / ".opencode/skills/überblick/SKILL.md", "ü");
    fs::path out = root / "utf8.zip";
    auto report = workspace_export_config(local_id, out.string());
    ASSERT_TRUE(report.ok()) << report.error();
    // The listing must show the entry name in the same UTF-8 spelling as on disk.
    EXPECT_NE(capture("unzip -Z1 '" + out.string() + "'").find(".opencode/skills/überblick/SKILL.md"),
              std::string::npos);
    fs::path target = root / "utf8-import";
    auto list = workspace_import_config(out.string(), target.string(), std::nullopt);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(read_text(target / ".opencode/skills/überblick/SKILL.md"), "ü");
}

// This archive is built by the zip tool from the hidden folder alone, so it has no manifest and no
// engine config, yet import still succeeds.
TEST_F(ArchiveRoundTripTest, ImportOfAnUnreadableOrMissingWorkspaceFile) {
    fs::path source = root / "src";
    // An unparsable workspace file is copied as is; the record then falls back to preset "starter"
    // and takes its name from the target folder's last path component.
    write_text(source / ".opencode/quillion.json", "{ not json");
    write_text(source / ".opencode/skills/s/SKILL.md", "s");
    ASSERT_EQ(run_shell("cd '" + source.string() + "' && zip -q -r ../broken.zip .opencode"), 0);
    fs::path target = root / "Broken Import";
    auto list = workspace_import_config((root / "broken.zip").string(), target.string(), std::nullopt);
    ASSERT_TRUE(list.ok()) << list.error();
    EXPECT_EQ(read_text(target / ".opencode/quillion.json"), "{ not json");
    EXPECT_EQ((*list)["workspaces"].back()["preset"], "starter");
    EXPECT_EQ((*list)["workspaces"].back()["name"], "Broken Import");

    fs::remove(source / ".opencode/quillion.json");
    ASSERT_EQ(run_shell("cd '" + source.string() + "' && zip -q -r ../bare.zip .opencode"), 0);
    fs::path bare = root / "bare-target";
    // The target is given with a trailing slash: the name still comes from the last folder
    // component, while authorizedRoots keeps the path exactly as given, slash included.
    list = workspace_import_config((root / "bare.zip").string(), bare.string() + "/", std::nullopt);
    ASSERT_TRUE(list.ok()) << list.error();
    auto written = parse_json(read_text(bare / ".opencode/quillion.json"));
    ASSERT_TRUE(written.ok());
    EXPECT_EQ((*written)["workspace"]["name"], "bare-target");
    EXPECT_EQ((*written)["workspace"]["preset"], "starter");
    EXPECT_EQ((*written)["authorizedRoots"], Json::array({bare.string() + "/"}));
    EXPECT_EQ((*list)["workspaces"].back()["name"], "bare-target");
}

// A fourth workspace whose only file is a .pem key is added, so export finds nothing it may pack.
TEST_F(ArchiveRoundTripTest, ExportMessages) {
    fs::path pem_only = root / "pem-only";
    write_text(pem_only / ".opencode/server.pem", "key");
    WorkspaceState state = *load_workspace_state();
    auto pem = make_local_workspace("pem", normalize_local_path(pem_only.string()), "starter", 3);
    state.workspaces.push_back(pem);
    ASSERT_TRUE(save_workspace_state(state).ok());

    fs::path out = root / "out.zip";
    struct Case {
        const char* label;
        std::string id, output, error;
    } cases[] = {
        {"blank id", "  ", out.string(), "workspaceId is required"},
        {"blank output", local_id, " ", "outputPath is required"},
        {"unknown id", "ws_000000000000", out.string(), "Unknown workspaceId"},
        {"remote workspace", remote_id, out.string(), "Workspace export is only supported for local workspaces"},
        {"missing folder", gone_id, out.string(),
         "Workspace path not found: " + normalize_local_path((root / "gone").string())},
        {"only secret files", pem.id, out.string(), "No workspace config files found to export"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(error_of(workspace_export_config(c.id, c.output)), c.error);
    }
    // No failing case may leave an archive behind.
    EXPECT_FALSE(fs::exists(out));

    // A plain file where a folder is needed makes parent-folder creation fail; the message names
    // the folder and appends the operating system's error text.
    write_text(root / "blocker", "file");
    EXPECT_EQ(error_of(workspace_export_config(local_id, (root / "blocker/sub/out.zip").string())),
              "Failed to create export folder " + (root / "blocker/sub").string() + ": Not a directory (os error 20)");

    EXPECT_EQ(error_of(workspace_import_config("  ", "x", std::nullopt)), "archivePath is required");
    EXPECT_EQ(error_of(workspace_import_config("a.zip", " ", std::nullopt)), "targetDir is required");
}

// The same commands through the executable's invoke mode: a JSON-lines script is fed on standard
// input and each command answers with one line, an "ok" object or an "error" string.
TEST_F(ArchiveRoundTripTest, CommandsThroughInvoke) {
    const char* bin = std::getenv("LANTERNA_BIN");
    // Here a missing LANTERNA_BIN fails the test instead of skipping it.
    ASSERT_NE(bin, nullptr);
    fs::path out = root / "invoked.zip";
    fs::path target = root / "invoked";
    // The second command leaves out targetDir to get the argument error; the third passes name as
    // null, which counts as not given, so the file's name is used.
    std::string script = R"({"command":"workspace_export_config","args":{"workspaceId":")" + local_id +
                         R"(","outputPath":")" + out.string() +
                         R"("}})"
                         "\n" +
                         R"({"command":"workspace_import_config","args":{"archivePath":")" + out.string() +
                         R"("}})"
                         "\n" +
                         R"({"command":"workspace_import_config","args":{"archivePath":")" + out.string() +
                         R"(","targetDir":")" + target.string() +
                         R"(","name":null}})"
                         "\n";
    write_text(root / "script.jsonl", script);
    // Only standard output is captured, so exactly three answer lines are expected.
    auto answers = lines(capture("'" + std::string(bin) + "' invoke - < '" + (root / "script.jsonl").string() + "'"));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0],
              R"({"ok":{"outputPath":")" + out.string() + R"(","included":3,"excluded":[".opencode/.env"]}})");
    EXPECT_EQ(answers[1], R"({"error":"invalid args `targetDir` for command `workspace_import_config`: )"
                          R"(command workspace_import_config missing required key targetDir"})");
    auto imported = parse_json(answers[2]);
    ASSERT_TRUE(imported.ok()) << answers[2];
    EXPECT_EQ((*imported)["ok"]["selectedId"], local_workspace_id(normalize_local_path(target.string())));
    EXPECT_EQ((*imported)["ok"]["workspaces"].back()["name"], "Team Setup");
}

}  // namespace
}  // namespace lanterna
