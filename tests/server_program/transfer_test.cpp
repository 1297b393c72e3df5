// Workspace export and import over the API, on real workspace folders: what the export record carries and leaves
// out, the decision it asks for when the set-up holds secrets, merge against replace on import, and imports that
// are refused whole before anything is written.
#include <gtest/gtest.h>

#include "core/json5.h"
#include "server_program/server_program.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

namespace fs = std::filesystem;

class TransferTest : public ServerProgramTest {
protected:
    void SetUp() override {
        ServerProgramTest::SetUp();
        workspace = root / "alpha";
        other = root / "beta";
        fs::create_directories(workspace);
        fs::create_directories(other);
        id = local_workspace_id(normalize_local_path(workspace.string()));
        other_id = local_workspace_id(normalize_local_path(other.string()));
    }

    std::unique_ptr<RunningServer> start_both() {
        return start({"--workspace", workspace.string(), "--workspace", other.string()});
    }

    // A set-up without secrets: engine config, workspace config, a skill, a command and portable files, plus
    // what never travels.
    void write_clean_setup() {
        write_text(workspace / "opencode.json",
                   R"({"model": "anthropic/claude", "provider": {"openai": {"options": {"apiKey": "{env:OPENAI_KEY}"}}},
                      "agent": {"review": {"maxTokens": 2000}}})");
        write_text(workspace / ".opencode/quillion.json",
                   R"({"version": 1, "workspace": {"name": "Alpha", "preset": "starter"},
                      "authorizedRoots": [")" +
                       workspace.string() + R"("], "custom": {"kept": true}})");
        write_text(
            workspace / ".opencode/skills/release-notes/SKILL.md",
            "---\nname: release-notes\ntrigger: when releasing\n---\n# Release notes\n\nWrites release notes.\n");
        write_text(workspace / ".opencode/skills/release-notes/template.md", "## {version}\n");
        write_text(
            workspace / ".opencode/commands/ship.md",
            "---\ndescription: \"Ship it \\\"now\\\"\"\nagent: build\nsubtask: true\n---\nRun the release for $ARGUMENTS\n");
        write_text(workspace / ".opencode/agents/reviewer.md", "You review code.\n");
        write_text(workspace / ".opencode/plugins/notify.ts", "export const Notify = async () => ({})\n");
        write_text(workspace / ".opencode/node_modules/pkg/index.js", "module.exports = 1\n");
        write_text(workspace / ".opencode/quillion/inbox/upload.txt", "an upload\n");
        write_text(workspace / ".opencode/.env", "TOKEN=abc\n");
    }

    // The same set-up with secrets in the engine config, the workspace config and a portable file.
    void write_secret_setup() {
        write_clean_setup();
        write_text(workspace / "opencode.json",
                   R"({"model": "anthropic/claude",
                      "provider": {"openai": {"options": {"apiKey": "sk-live-123"}}},
                      "mcp": {"tracker": {"type": "remote", "url": "https://mcp.example/x",
                                          "headers": {"Authorization": "Bearer mcp-secret", "X-Ref": "{env:REF}"}},
                              "local": {"type": "local", "command": ["tool"], "environment": {"API_TOKEN": "t-1"}}}})");
        write_text(
            workspace / ".opencode/quillion.json",
            R"({"version": 1, "workspace": {"name": "Alpha"}, "authorizedRoots": [], "hook": {"password": "pw"}})");
        write_text(workspace / ".opencode/tools/deploy.pem.txt",
                   "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n");
    }

    std::string collaborator_token(RunningServer& server) {
        auto made =
            server.client().Post("/tokens", host_header(kHostToken), R"({"scope":"collaborator"})", "application/json");
        return body_json(made)["token"].get<std::string>();
    }

    httplib::Result post_import(RunningServer& server, const std::string& workspace_id, const Json& payload) {
        return server.client().Post(("/workspace/" + workspace_id + "/import").c_str(), bearer(kClientToken),
                                    payload.dump(), "application/json");
    }

    fs::path workspace, other;
    std::string id, other_id;
};

std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

std::vector<std::string> ids_of(const Json& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item["id"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(TransferTest, ExportCarriesThePortableSetUpAndLeavesTheRestOut) {
    write_clean_setup();
    auto server = start_both();
    ASSERT_TRUE(server);
    auto got = server->client().Get(("/workspace/" + id + "/export").c_str(), bearer(kClientToken));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->status, 200) << got->body;
    auto record = body_json(got);
    EXPECT_EQ(keys_of(record), (std::vector<std::string>{"schemaVersion", "skills", "commands", "files", "opencode",
                                                         "quillion", "excluded"}));

    ASSERT_EQ(record["skills"].size(), 1u);
    const auto& skill = record["skills"][0];
    EXPECT_EQ(keys_of(skill), (std::vector<std::string>{"name", "description", "trigger", "content"}));
    EXPECT_EQ(skill["name"], "release-notes");
    EXPECT_EQ(skill["description"], "Writes release notes.");
    EXPECT_EQ(skill["trigger"], "when releasing");
    EXPECT_EQ(skill["content"], read_text(workspace / ".opencode/skills/release-notes/SKILL.md"));

    ASSERT_EQ(record["commands"].size(), 1u);
    EXPECT_EQ(record["commands"][0],
              Json::parse(R"({"name": "ship", "description": "Ship it \"now\"", "agent": "build", "model": null,
                              "subtask": true, "template": "Run the release for $ARGUMENTS"})"));

    std::vector<std::string> paths;
    for (const auto& file : record["files"]) paths.push_back(file["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{".opencode/agents/reviewer.md", ".opencode/plugins/notify.ts",
                                               ".opencode/skills/release-notes/template.md"}))
        << "no SKILL.md or command twice, no node_modules, no inbox, no quillion.json, no secret file";
    EXPECT_EQ(record["files"][0]["content"], "You review code.\n");

    EXPECT_EQ(record["opencode"]["provider"]["openai"]["options"]["apiKey"], "{env:OPENAI_KEY}")
        << "a reference to a secret is not a secret";
    EXPECT_EQ(record["quillion"]["custom"]["kept"], true);
    EXPECT_FALSE(record["quillion"].contains("authorizedRoots")) << "this machine's folders stay here";
    EXPECT_EQ(ids_of(record["excluded"]), (std::vector<std::string>{"file:.opencode/.env"}));
}

TEST_F(TransferTest, SecretsNeedADecisionAndOnlyTheOwnerMayIncludeThem) {
    write_secret_setup();
    auto server = start_both();
    ASSERT_TRUE(server);
    std::string collaborator = collaborator_token(*server);
    const std::vector<std::string> all_secrets = {
        ".opencode/quillion.json:hook.password",         "file:.opencode/tools/deploy.pem.txt",
        "opencode.json:mcp.local.environment.API_TOKEN", "opencode.json:mcp.tracker.headers.Authorization",
        "opencode.json:provider.openai.options.apiKey",
    };
    struct Case {
        const char* name;
        std::string query;
        std::string token;
        int status;
        const char* code;
    };
    const Case cases[] = {
        {"undecided", "", kClientToken, 409, "workspace_export_requires_decision"},
        {"undecided collaborator", "", collaborator, 409, "workspace_export_requires_decision"},
        {"exclude", "?sensitive=exclude", kClientToken, 200, nullptr},
        {"exclude collaborator", "?sensitive=exclude", collaborator, 200, nullptr},
        {"include", "?sensitive=include", kClientToken, 200, nullptr},
        {"include collaborator", "?sensitive=include", collaborator, 403, "forbidden"},
        {"unknown mode", "?sensitive=maybe", kClientToken, 400, "invalid_request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = server->client().Get(("/workspace/" + id + "/export" + c.query).c_str(), bearer(c.token));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status) << got->body;
        auto body = body_json(got);
        if (c.code) {
            EXPECT_EQ(body["code"], c.code);
        }
        if (c.status == 409) {
            EXPECT_EQ(ids_of(body["details"]["warnings"]), all_secrets);
            for (const auto& warning : body["details"]["warnings"])
                EXPECT_EQ(keys_of(warning), (std::vector<std::string>{"id", "label", "detail"}));
            EXPECT_EQ(got->body.find("sk-live-123"), std::string::npos) << "a refusal never shows the secret";
        }
    }

    auto excluded = body_json(
        server->client().Get(("/workspace/" + id + "/export?sensitive=exclude").c_str(), bearer(kClientToken)));
    EXPECT_FALSE(excluded["opencode"]["provider"]["openai"]["options"].contains("apiKey"));
    EXPECT_EQ(excluded["opencode"]["mcp"]["tracker"]["headers"], Json::parse(R"({"X-Ref": "{env:REF}"})"));
    EXPECT_EQ(excluded["opencode"]["mcp"]["local"]["environment"], Json::object());
    EXPECT_EQ(excluded["opencode"]["mcp"]["tracker"]["url"], "https://mcp.example/x") << "the rest stays";
    EXPECT_EQ(excluded["quillion"]["hook"], Json::object());
    for (const auto& file : excluded["files"]) EXPECT_NE(file["path"], ".opencode/tools/deploy.pem.txt");
    auto stripped = ids_of(excluded["excluded"]);
    for (const auto& secret : all_secrets)
        EXPECT_NE(std::find(stripped.begin(), stripped.end(), secret), stripped.end()) << secret;
    EXPECT_EQ(excluded.dump().find("sk-live-123"), std::string::npos);
    EXPECT_EQ(excluded.dump().find("mcp-secret"), std::string::npos);

    auto included = body_json(
        server->client().Get(("/workspace/" + id + "/export?sensitive=include").c_str(), host_header(kHostToken)));
    EXPECT_EQ(included["opencode"]["provider"]["openai"]["options"]["apiKey"], "sk-live-123");
    EXPECT_EQ(included["quillion"]["hook"]["password"], "pw");
    EXPECT_EQ(ids_of(included["excluded"]), (std::vector<std::string>{"file:.opencode/.env"}))
        << "secret files are never carried, whatever the decision";
    EXPECT_EQ(read_text(workspace / "opencode.json").find("sk-live-123") != std::string::npos, true)
        << "the export never changes the workspace";
}

TEST_F(TransferTest, ImportMergesOrReplacesEachSection) {
    write_text(workspace / "opencode.json", R"({"model": "a", "keep": {"x": 1, "y": 2}})");
    write_text(workspace / ".opencode/quillion.json",
               R"({"version": 1, "authorizedRoots": [")" + workspace.string() + R"("], "custom": 7})");
    write_text(workspace / ".opencode/skills/old-skill/SKILL.md", "# Old\n\nOld skill.\n");
    write_text(workspace / ".opencode/commands/old-cmd.md", "---\n---\nold\n");
    write_text(workspace / ".opencode/agents/old.md", "old agent\n");
    auto server = start_both();
    ASSERT_TRUE(server);

    Json sections = Json::parse(R"({
        "opencode": {"keep": {"y": 3}, "new": true},
        "quillion": {"workspace": {"preset": "minimal"}, "authorizedRoots": ["/"]},
        "skills": [{"name": "new-skill", "description": "d", "trigger": null, "content": "# New\n\nNew skill.\n"}],
        "commands": [{"name": "new-cmd", "description": "Deploy", "agent": null, "model": null, "subtask": false,
                      "template": "deploy $ARGUMENTS"}],
        "files": [{"path": ".opencode/agents/new.md", "content": "new agent\n"}]})");
    Json merge = sections;
    merge["mode"] = Json::parse(R"({"opencode": "merge", "quillion": "merge", "skills": "merge",
                                    "commands": "merge", "files": "merge"})");
    auto merged = post_import(*server, id, merge);
    ASSERT_TRUE(merged);
    ASSERT_EQ(merged->status, 200) << merged->body;
    EXPECT_EQ(body_json(merged), Json::parse(R"({"ok": true,
        "imported": {"opencode": true, "quillion": true, "skills": 1, "commands": 1, "files": 1},
        "removed": {"skills": 0, "commands": 0, "files": 0}})"));
    EXPECT_EQ(*parse_json5(read_text(workspace / "opencode.json")),
              Json::parse(R"({"model": "a", "keep": {"x": 1, "y": 3}, "new": true})"));
    auto quillion = Json::parse(read_text(workspace / ".opencode/quillion.json"));
    EXPECT_EQ(quillion["custom"], 7) << "unknown keys stay";
    EXPECT_EQ(quillion["workspace"]["preset"], "minimal");
    EXPECT_EQ(quillion["authorizedRoots"], Json::array({workspace.string()})) << "a payload never widens the roots";
    EXPECT_TRUE(fs::exists(workspace / ".opencode/skills/old-skill/SKILL.md"));
    EXPECT_EQ(read_text(workspace / ".opencode/skills/new-skill/SKILL.md"), "# New\n\nNew skill.\n");
    EXPECT_TRUE(fs::exists(workspace / ".opencode/commands/old-cmd.md"));
    EXPECT_EQ(read_text(workspace / ".opencode/commands/new-cmd.md"),
              "---\ndescription: \"Deploy\"\n---\ndeploy $ARGUMENTS\n");
    EXPECT_TRUE(fs::exists(workspace / ".opencode/agents/old.md"));
    EXPECT_EQ(read_text(workspace / ".opencode/agents/new.md"), "new agent\n");

    Json replace = sections;
    replace["mode"] = Json::parse(R"({"opencode": "replace", "quillion": "replace", "skills": "replace",
                                      "commands": "replace", "files": "replace"})");
    auto replaced = post_import(*server, id, replace);
    ASSERT_TRUE(replaced);
    ASSERT_EQ(replaced->status, 200) << replaced->body;
    EXPECT_EQ(body_json(replaced)["removed"], Json::parse(R"({"skills": 1, "commands": 1, "files": 1})"));
    EXPECT_EQ(*parse_json5(read_text(workspace / "opencode.json")), Json::parse(R"({"keep": {"y": 3}, "new": true})"));
    quillion = Json::parse(read_text(workspace / ".opencode/quillion.json"));
    EXPECT_FALSE(quillion.contains("custom"));
    EXPECT_EQ(quillion["authorizedRoots"], Json::array({workspace.string()}));
    EXPECT_FALSE(fs::exists(workspace / ".opencode/skills/old-skill"));
    EXPECT_FALSE(fs::exists(workspace / ".opencode/commands/old-cmd.md"));
    EXPECT_FALSE(fs::exists(workspace / ".opencode/agents/old.md"));
    EXPECT_TRUE(fs::exists(workspace / ".opencode/agents/new.md"));
    EXPECT_TRUE(fs::exists(workspace / ".opencode/skills/new-skill/SKILL.md"));
}

TEST_F(TransferTest, AnExportImportedElsewhereReproducesTheSetUp) {
    write_clean_setup();
    auto server = start_both();
    ASSERT_TRUE(server);
    auto exported = body_json(server->client().Get(("/workspace/" + id + "/export").c_str(), bearer(kClientToken)));
    Json payload = exported;
    payload.erase("excluded");
    payload.erase("schemaVersion");
    payload["mode"] = Json::parse(R"({"opencode": "replace", "quillion": "merge", "skills": "replace",
                                      "commands": "replace", "files": "replace"})");
    auto imported = post_import(*server, other_id, payload);
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->status, 200) << imported->body;
    auto again = body_json(server->client().Get(("/workspace/" + other_id + "/export").c_str(), bearer(kClientToken)));
    for (const char* section : {"skills", "commands", "files", "opencode"})
        EXPECT_EQ(again[section], exported[section]) << section;
    EXPECT_EQ(again["quillion"]["workspace"], exported["quillion"]["workspace"]);
    EXPECT_EQ(Json::parse(read_text(other / ".opencode/quillion.json"))["authorizedRoots"],
              Json::array({other.string()}));
}

TEST_F(TransferTest, ABadEntryRefusesTheWholeImportAndNamesIt) {
    write_text(workspace / "opencode.jsonc", "{ \"model\": \"a\", // note\n");  // damaged
    fs::create_directories(root / "outside");
    fs::create_directories(workspace / ".opencode");
    fs::create_directory_symlink(root / "outside", workspace / ".opencode/agents");
    auto server = start_both();
    ASSERT_TRUE(server);
    Json good_skill = Json::parse(R"({"name": "fine-skill", "content": "# Fine\n"})");
    struct Case {
        const char* name;
        Json payload;
        int status;
        const char* code;
        const char* says;
    };
    auto with_file = [&](const std::string& path) {
        return Json{{"skills", Json::array({good_skill})},
                    {"files", Json::array({Json{{"path", path}, {"content", "x"}}})}};
    };
    const Case cases[] = {
        {"parent traversal", with_file(".opencode/../../escape.txt"), 400, "invalid_path", "files[0]"},
        {"leading traversal", with_file("../escape.txt"), 400, "invalid_path", "files[0]"},
        {"absolute", with_file("/etc/passwd"), 400, "invalid_path", "files[0]"},
        {"backslash", with_file(".opencode\\agents\\x.md"), 400, "invalid_path", "files[0]"},
        {"outside .opencode", with_file("README.md"), 400, "invalid_path", "only files under .opencode/"},
        {"node_modules", with_file(".opencode/node_modules/x/index.js"), 400, "invalid_path", "node_modules"},
        {"secret file", with_file(".opencode/.env.local"), 400, "invalid_path", "secret files"},
        {"inbox", with_file(".opencode/quillion/inbox/x"), 400, "invalid_path", "files[0]"},
        {"through a link", with_file(".opencode/agents/x.md"), 400, "invalid_path",
         ".opencode/agents is a symbolic link"},
        {"skill name",
         Json::parse(R"({"skills": [{"name": "fine", "content": "x"}, {"name": "Bad Name", "content": "x"}]})"), 400,
         "invalid_request", "skills[1]: skill name must be kebab-case"},
        {"skill twice", Json::parse(R"({"skills": [{"name": "a", "content": "x"}, {"name": "a", "content": "y"}]})"),
         400, "invalid_request", "skills[1]"},
        {"command without template", Json::parse(R"({"commands": [{"name": "x"}]})"), 400, "invalid_request",
         "commands[0]"},
        {"unknown mode", Json::parse(R"({"mode": {"skills": "overwrite"}, "skills": []})"), 400, "invalid_request",
         "mode.skills"},
        {"files not a list", Json::parse(R"({"files": {"path": "x"}})"), 400, "invalid_request",
         "`files` must be a list"},
        {"damaged engine config", Json{{"skills", Json::array({good_skill})}, {"opencode", {{"model", "b"}}}}, 409,
         "invalid_config", "opencode.jsonc does not parse"},
        {"workspace config of the wrong shape", Json::parse(R"({"quillion": {"version": "one"}})"), 400,
         "invalid_request", "quillion:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = post_import(*server, id, c.payload);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status) << got->body;
        auto body = body_json(got);
        EXPECT_EQ(body["code"], c.code);
        EXPECT_NE(body["message"].get<std::string>().find(c.says), std::string::npos) << body["message"];
    }
    EXPECT_FALSE(fs::exists(workspace / ".opencode/skills/fine-skill")) << "nothing is written before all is checked";
    EXPECT_FALSE(fs::exists(root / "escape.txt"));
    EXPECT_TRUE(fs::is_empty(root / "outside"));
    EXPECT_EQ(read_text(workspace / "opencode.jsonc"), "{ \"model\": \"a\", // note\n") << "never overwritten";
}

}  // namespace
}  // namespace lanterna::testing
