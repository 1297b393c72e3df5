// A workspace's configuration and engine files through the server, against real folders: what each call reads,
// how patches merge and what they keep, broken files left alone, secrets masked for collaborators, names that
// would lead outside their folder, and the engine reload.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>

#include "common/engine.h"
#include "core/encoding.h"
#include "core/json5.h"
#include "engine/engine_launch.h"
#include "paths/paths.h"
#include "quillion-server/content_config.h"
#include "quillion-server/content_json5_edit.h"
#include "server_program/fake_engine.h"
#include "server_program/server_program.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

namespace fs = std::filesystem;

// The project config is JSONC, with comments and trailing commas, so reading needs the JSON5
// parser and edits must keep its comments. It holds two secrets (an environment value and an
// Authorization header), a plugin given as a [name, options] pair, a plugin given as a local path,
// and a "docs_*": false tools rule that marks the docs server as disabled.
const char* const kProjectConfig = R"(// The project's engine settings
{
  "$schema": "https://opencode.ai/config.json",
  "model": "mock/m1", // the main model
  "plugin": ["opencode-scheduler", ["@acme/tools@1.2", {"level": 2}], "./extra/local.ts"],
  "agent": {"reviewer": {"description": "Reviews diffs", "mode": "subagent", "model": "mock/m1"}},
  "mcp": {
    "files": {"type": "local", "command": ["npx", "files-mcp"], "environment": {"API_TOKEN": "env-secret"}},
    "docs": {"type": "remote", "url": "https://docs.example/mcp", "headers": {"Authorization": "Bearer header-secret"}},
  },
  "tools": {"docs_*": false},
  "permission": {"external_directory": {"/data/*": "allow", "/tmp/x": "ask"}},
}
)";

// futureKey is a key unknown to the server, and reads and patches must carry it through unchanged.
const char* const kQuillion = R"({
  "version": 1,
  "workspace": {"name": "ws", "createdAt": 1700000000000, "preset": "starter"},
  "authorizedRoots": ["/somewhere"],
  "messaging": {"enabled": true, "channels": ["feishu"]},
  "blueprint": {"sessions": [{"title": "Welcome"}]},
  "futureKey": "kept"
})";

// The fixture gives the workspace a project config, a workspace file, two skills (beta with front
// matter), a command, an agent file and a folder plugin. It also writes user-level config, a user
// command and a user skill under the folders the tests expect the server to read as the user's.
class ContentTest : public ServerProgramTest {
protected:
    void SetUp() override {
        ServerProgramTest::SetUp();
        ws = root / "ws";
        global = root / "xdg-config" / "opencode";
        write_text(ws / "opencode.jsonc", kProjectConfig);
        write_text(ws / ".opencode" / "quillion.json", kQuillion);
        write_text(ws / ".opencode" / "skills" / "alpha" / "SKILL.md", "# Alpha\n\nDoes alpha things.\n");
        // beta's front matter field "when" is what the skill list reports as its trigger.
        write_text(ws / ".opencode" / "skills" / "beta" / "SKILL.md",
                   "---\nname: beta\nwhen: \"a beta is needed\"\n---\n\nBeta helper.\n");
        // The description is a quoted front-matter string with escaped quotes, which the command
        // list must unquote to Review the "diff".
        write_text(ws / ".opencode" / "commands" / "review.md",
                   "---\ndescription: \"Review the \\\"diff\\\"\"\nagent: \"reviewer\"\nsubtask: true\n---\n\nReview "
                   "$ARGUMENTS\n");
        write_text(ws / ".opencode" / "agents" / "writer.md",
                   "---\ndescription: Writes docs\nmode: primary\n---\nYou write documentation.\n");
        write_text(ws / ".opencode" / "plugins" / "audit.js", "export default {}\n");
        write_text(global / "opencode.json",
                   R"({"plugin": ["opencode-scheduler@0.9", "global-only"],
                      "mcp": {"shared": {"type": "remote", "url": "https://shared.example/mcp"}},
                      "agent": {"reviewer": {"description": "The user's reviewer"}, "planner": {"mode": "primary"}},
                      "model": "global/model", "share": "manual"})");
        write_text(global / "commands" / "standup.md", "---\ndescription: Daily standup\n---\nSummarise.\n");
        write_text(home / ".config" / "opencode" / "skills" / "gamma" / "SKILL.md", "User-level gamma.\n");
        // id is the workspace id derived from the normalized path; path() prefixes it as
        // /workspace/{id}/.
        id = local_workspace_id(normalize_local_path(ws.string()));
    }

    // --workspace ws always comes first, then any extra arguments. The env changes are layered on
    // the valid tokens.
    std::unique_ptr<RunningServer> start_ws(std::vector<std::string> extra = {}, std::vector<EnvChange> env = {}) {
        std::vector<std::string> args{"--workspace", ws.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return start(args, token_env(std::move(env)));
    }
    std::string path(const std::string& rest) const { return "/workspace/" + id + "/" + rest; }

    fs::path ws, global;
    std::string id;
};

// Any method other than GET, DELETE or PATCH is sent as POST. Bodies go as application/json, and
// the default bearer is the client token, so calls act as the owner unless other headers are
// passed.
httplib::Result send(const RunningServer& server, const std::string& method, const std::string& target,
                     const std::string& body = "", const httplib::Headers& headers = bearer(kClientToken)) {
    auto client = server.client();
    if (method == "GET") return client.Get(target.c_str(), headers);
    if (method == "DELETE") return client.Delete(target.c_str(), headers);
    if (method == "PATCH") return client.Patch(target.c_str(), headers, body, "application/json");
    return client.Post(target.c_str(), headers, body, "application/json");
}

// Many checks compare this list with the order keys appear in a file, so they rely on the object
// keeping insertion order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// A collaborator-scoped token is issued through /tokens with the host token, and the new token's
// string is returned.
std::string collaborator_token(const RunningServer& server) {
    auto issued =
        server.client().Post("/tokens", host_header(kHostToken), R"({"scope":"collaborator"})", "application/json");
    return body_json(issued)["token"].get<std::string>();
}

Json names_of(const Json& items) {
    Json out = Json::array();
    for (const auto& item : items) out.push_back(item["name"]);
    return out;
}

// Each case sends a GET as the owner, requires status 200, and hands the parsed body to its check.
TEST_F(ContentTest, ReadsWhatTheEngineReadsFromTheWorkspaceAndTheUser) {
    auto server = start_ws();
    ASSERT_TRUE(server);
    // One row per call: what the answer must hold.
    struct Case {
        std::string target;
        std::function<void(const Json&)> check;
    };
    const Case cases[] = {
        {path("config"),
         [&](const Json& b) {
             // The config answer has exactly these five keys, in this order.
             EXPECT_EQ(keys_of(b),
                       (std::vector<std::string>{"workspaceId", "opencode", "quillion", "effectiveOpencode", "files"}));
             EXPECT_EQ(b["workspaceId"], id);
             EXPECT_EQ(b["opencode"]["model"], "mock/m1");
             EXPECT_EQ(b["opencode"]["permission"]["external_directory"]["/tmp/x"], "ask");
             EXPECT_EQ(b["quillion"]["messaging"]["enabled"], true);
             EXPECT_EQ(b["quillion"]["blueprint"]["sessions"][0]["title"], "Welcome");
             EXPECT_EQ(b["quillion"]["futureKey"], "kept");
             // effectiveOpencode merges the user's config under the project's. The project's model
             // wins, while user-only keys such as share and agent.planner still show.
             EXPECT_EQ(b["effectiveOpencode"]["model"], "mock/m1") << "the project wins";
             EXPECT_EQ(b["effectiveOpencode"]["share"], "manual") << "the user's settings show through";
             EXPECT_EQ(b["effectiveOpencode"]["agent"]["planner"]["mode"], "primary");
             EXPECT_EQ(b["files"]["opencode"]["path"], (ws / "opencode.jsonc").string());
             EXPECT_EQ(b["files"]["quillion"]["exists"], true);
         }},
        {path("opencode-config?scope=project"),
         [&](const Json& b) {
             EXPECT_EQ(b["path"], (ws / "opencode.jsonc").string());
             EXPECT_EQ(b["exists"], true);
             // The project file comes back as raw text, not re-serialized.
             EXPECT_EQ(b["content"], kProjectConfig) << "the text as it stands, comments included";
         }},
        {path("opencode-config?scope=global"),
         [&](const Json& b) { EXPECT_EQ(b["path"], (global / "opencode.json").string()); }},
        {path("plugins"),
         [&](const Json& b) {
             EXPECT_EQ(names_of(b["items"]), Json::parse(R"(["opencode-scheduler", "@acme/tools", "local", "audit"])"));
             EXPECT_EQ(b["items"][1]["options"]["level"], 2);
             EXPECT_EQ(b["items"][2]["path"], (ws / "extra" / "local.ts").string());
             EXPECT_EQ(b["items"][3]["source"], "folder");
             EXPECT_EQ(b["items"][3]["path"], (ws / ".opencode" / "plugins" / "audit.js").string());
             EXPECT_EQ(b["loadOrder"].size(), 4u);
         }},
        {path("plugins?includeGlobal=true"),
         [&](const Json& b) {
             EXPECT_EQ(b["items"].size(), 6u);
             EXPECT_EQ(b["items"][0]["scope"], "global");
             // The project's opencode-scheduler replaces the user's, and loads at its own place.
             Json order =
                 Json::parse(R"(["global-only", "opencode-scheduler", "@acme/tools@1.2", "./extra/local.ts"])");
             order.push_back("file://" + (ws / ".opencode" / "plugins" / "audit.js").string());
             EXPECT_EQ(b["loadOrder"], order);
         }},
        {path("skills"),
         [&](const Json& b) {
             EXPECT_EQ(names_of(b["items"]), Json::parse(R"(["alpha", "beta"])"));
             // alpha has no front matter, so its description is the first paragraph after the
             // heading: "# Alpha\n\nDoes alpha things.\n" gives "Does alpha things.".
             EXPECT_EQ(keys_of(b["items"][0]),
                       (std::vector<std::string>{"name", "description", "trigger", "path", "scope"}));
             EXPECT_EQ(b["items"][0]["description"], "Does alpha things.");
             EXPECT_EQ(b["items"][1]["trigger"], "a beta is needed");
             EXPECT_EQ(b["items"][1]["scope"], "project");
         }},
        {path("skills?includeGlobal=true"),
         [&](const Json& b) {
             // The user skill gamma follows the project skills, marked global.
             EXPECT_EQ(names_of(b["items"]), Json::parse(R"(["alpha", "beta", "gamma"])"));
             EXPECT_EQ(b["items"][2]["scope"], "global");
         }},
        {path("skills/beta"),
         [&](const Json& b) {
             EXPECT_EQ(b["content"], "---\nname: beta\nwhen: \"a beta is needed\"\n---\n\nBeta helper.\n");
             EXPECT_EQ(b["path"], (ws / ".opencode/skills/beta/SKILL.md").string());
         }},
        {path("skills/gamma?includeGlobal=true"), [&](const Json& b) { EXPECT_EQ(b["scope"], "global"); }},
        {path("skills/gamma?scope=global"), [&](const Json& b) { EXPECT_EQ(b["content"], "User-level gamma.\n"); }},
        {path("agents"),
         [&](const Json& b) {
             // Agents from both configs and from files are listed sorted by name. reviewer is
             // defined by both configs and the project's definition wins, while planner exists
             // only in the user's config and so is global.
             EXPECT_EQ(names_of(b["items"]), Json::parse(R"(["planner", "reviewer", "writer"])"));
             EXPECT_EQ(b["items"][1]["description"], "Reviews diffs") << "the project's definition wins";
             EXPECT_EQ(b["items"][1]["mode"], "subagent");
             EXPECT_EQ(b["items"][1]["source"], "config");
             EXPECT_EQ(b["items"][2]["source"], "file");
             EXPECT_EQ(b["items"][2]["mode"], "primary");
             EXPECT_EQ(b["items"][0]["scope"], "global");
         }},
        {path("mcp"),
         [&](const Json& b) {
             // Workspace MCP servers come in file order. docs is disabledByTools because the tools
             // rule "docs_*" is false, and source names the file that defines each server.
             EXPECT_EQ(names_of(b["workspace"]), Json::parse(R"(["files", "docs"])"));
             EXPECT_EQ(keys_of(b["workspace"][0]),
                       (std::vector<std::string>{"name", "config", "source", "disabledByTools"}));
             EXPECT_EQ(b["workspace"][0]["config"]["environment"]["API_TOKEN"], "env-secret") << "the owner sees all";
             EXPECT_EQ(b["workspace"][0]["disabledByTools"], false);
             EXPECT_EQ(b["workspace"][1]["disabledByTools"], true);
             EXPECT_EQ(b["workspace"][1]["source"], (ws / "opencode.jsonc").string());
             EXPECT_EQ(names_of(b["global"]), Json::parse(R"(["shared"])"));
         }},
        {path("commands"),
         [&](const Json& b) {
             ASSERT_EQ(b["items"].size(), 1u);
             auto c = b["items"][0];
             EXPECT_EQ(c["name"], "review");
             EXPECT_EQ(c["description"], "Review the \"diff\"");
             EXPECT_EQ(c["agent"], "reviewer");
             // No model in the front matter gives null, not a missing key.
             EXPECT_TRUE(c["model"].is_null());
             EXPECT_EQ(c["subtask"], true);
             // The template is the body after the front matter, with its trailing newline gone
             // ("Review $ARGUMENTS\n" becomes "Review $ARGUMENTS").
             EXPECT_EQ(c["template"], "Review $ARGUMENTS");
         }},
        {path("commands?scope=global"),
         [&](const Json& b) { EXPECT_EQ(names_of(b["items"]), Json::parse(R"(["standup"])")); }},
        // The mounted workspace answers the same below /w/{id}.
        {"/w/" + id + "/skills", [&](const Json& b) { EXPECT_EQ(b["items"].size(), 2u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto answer = send(*server, "GET", c.target);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200) << answer->body;
        c.check(body_json(answer));
    }

    // Refusals of the reading calls.
    struct Refusal {
        std::string target;
        int status;
        std::string code;
    };
    // Bad scope values are 400 invalid_request, and commands accepts scope=global but not
    // scope=project. A skill that exists only for the user is 404 unless global is asked for, and
    // an unknown workspace id is 404 workspace_not_found.
    const Refusal refusals[] = {
        {path("opencode-config?scope=elsewhere"), 400, "invalid_request"},
        {path("commands?scope=project"), 400, "invalid_request"},
        {path("skills/nope"), 404, "skill_not_found"},
        {path("skills/gamma"), 404, "skill_not_found"},  // a user-level skill is not the project's
        {path("skills/alpha?scope=global"), 404, "skill_not_found"},
        {path("skills/alpha?scope=everywhere"), 400, "invalid_request"},
        {"/workspace/ws_ffffffffffff/config", 404, "workspace_not_found"},
    };
    for (const auto& r : refusals) {
        auto answer = send(*server, "GET", r.target);
        ASSERT_TRUE(answer) << r.target;
        EXPECT_EQ(answer->status, r.status) << r.target << ": " << answer->body;
        EXPECT_EQ(body_json(answer)["code"], r.code) << r.target;
    }
}

TEST_F(ContentTest, APatchMergesIntoTheFilesItNamesAndKeepsWhatItDoesNotTouch) {
    auto server = start_ws();
    ASSERT_TRUE(server);
    // The patch follows merge-patch rules: null removes a key, objects merge member by member, and
    // any other value replaces. It touches both files at once.
    auto answer = send(*server, "PATCH", path("config"), R"({
        "quillion": {"messaging": {"enabled": false}, "blueprint": null},
        "opencode": {"model": "mock/m2", "mcp": {"files": null}, "compaction": {"auto": false},
                     "permission": {"external_directory": {"/more/*": "allow"}}}})");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto body = body_json(answer);
    EXPECT_EQ(body["quillion"]["messaging"]["enabled"], false);
    EXPECT_FALSE(body["quillion"].contains("blueprint"));
    EXPECT_EQ(body["opencode"]["model"], "mock/m2");

    auto quillion = parse_json(read_text(ws / ".opencode" / "quillion.json")).value();
    // quillion.json keeps its key order with blueprint gone, and the untouched sibling
    // messaging.channels survives.
    EXPECT_EQ(keys_of(quillion),
              (std::vector<std::string>{"version", "workspace", "authorizedRoots", "messaging", "futureKey"}));
    EXPECT_EQ(quillion["messaging"]["channels"], Json::parse(R"(["feishu"])")) << "a sibling key stays";
    EXPECT_EQ(quillion["futureKey"], "kept");
    // The workspace file is written with mode 0600.
    EXPECT_EQ(fs::status(ws / ".opencode" / "quillion.json").permissions() & fs::perms::all, fs::perms(0600));

    auto text = read_text(ws / "opencode.jsonc");
    auto opencode = parse_json5(text).value();
    // The engine config is edited in its text, not rewritten. The comment after the model and the
    // leading comment both stay, compaction is appended last, mcp.files is gone,
    // external_directory goes from 2 entries to 3, and the nested plugin options are untouched.
    EXPECT_NE(text.find("\"model\": \"mock/m2\", // the main model"), std::string::npos) << "edited in place:\n"
                                                                                         << text;
    EXPECT_EQ(text.rfind("// The project's engine settings\n{", 0), 0u) << text;
    EXPECT_EQ(keys_of(opencode), (std::vector<std::string>{"$schema", "model", "plugin", "agent", "mcp", "tools",
                                                           "permission", "compaction"}))
        << "keys keep their places; new ones go last";
    EXPECT_EQ(keys_of(opencode["mcp"]), (std::vector<std::string>{"docs"}));
    EXPECT_EQ(opencode["permission"]["external_directory"].size(), 3u);
    EXPECT_EQ(opencode["plugin"][1][1]["level"], 2);

    // A patch that names one file leaves the other alone, byte for byte.
    auto opencode_before = read_text(ws / "opencode.jsonc");
    // This patch names only quillion, so opencode.jsonc must come out identical.
    ASSERT_EQ(send(*server, "PATCH", path("config"), R"({"quillion": {"reload": {"auto": true}}})")->status, 200);
    EXPECT_EQ(read_text(ws / "opencode.jsonc"), opencode_before);

    // A patch that changes no value leaves the file's text alone.
    write_text(ws / "opencode.jsonc", kProjectConfig);
    // mock/m1 is already the model and "nothing" is not in the file, so the merged value is
    // unchanged and the restored text must stay exactly kProjectConfig.
    ASSERT_EQ(send(*server, "PATCH", path("config"), R"({"opencode": {"model": "mock/m1", "nothing": null}})")->status,
              200);
    EXPECT_EQ(read_text(ws / "opencode.jsonc"), kProjectConfig);
    opencode_before = kProjectConfig;

    // Refused patches change nothing.
    auto quillion_before = read_text(ws / ".opencode" / "quillion.json");
    struct Refusal {
        const char* body;
        const char* message_part;
    };
    // Every row must be refused with 400 invalid_request and a message containing its part. The
    // authorizedRoots row also carries a valid opencode change, so one bad part refuses the whole
    // patch and neither file is written.
    const Refusal refusals[] = {
        {R"({"quillion": {"version": "one"}})", "version"},
        {R"({"quillion": {"version": null}})", "`version` is required"},
        {R"({"quillion": {"version": -1}})", "`version` must be"},
        {R"({"quillion": {"reload": {"auto": "yes"}}})", "invalid type"},
        {R"({"quillion": {"authorizedRoots": "/x"}, "opencode": {"model": "m3"}})", "authorizedRoots"},
        {R"({"quillion": {"authorizedRoots": [1]}})", "authorizedRoots"},
        {R"({"effectiveOpencode": {}})", "only `opencode` and `quillion`"},
        {R"({"opencode": "text"})", "`opencode` must be an object"},
        {R"([1])", "JSON object"},
        {"not json", "not JSON"},
    };
    for (const auto& r : refusals) {
        auto refused = send(*server, "PATCH", path("config"), r.body);
        ASSERT_TRUE(refused) << r.body;
        EXPECT_EQ(refused->status, 400) << r.body << ": " << refused->body;
        EXPECT_EQ(body_json(refused)["code"], "invalid_request") << r.body;
        EXPECT_NE(refused->body.find(r.message_part), std::string::npos) << r.body << ": " << refused->body;
    }
    EXPECT_EQ(read_text(ws / ".opencode" / "quillion.json"), quillion_before);
    EXPECT_EQ(read_text(ws / "opencode.jsonc"), opencode_before);
}

TEST_F(ContentTest, WithoutFilesAPatchCreatesThemFromTheDefaults) {
    fs::remove(ws / "opencode.jsonc");
    fs::remove(ws / ".opencode" / "quillion.json");
    auto server = start_ws();
    ASSERT_TRUE(server);
    // With neither file present, GET reports opencode as null and a default quillion whose
    // authorizedRoots is just the workspace folder.
    auto before = body_json(send(*server, "GET", path("config")));
    EXPECT_TRUE(before["opencode"].is_null());
    EXPECT_EQ(before["quillion"]["authorizedRoots"], Json::array({ws.string()}));
    EXPECT_EQ(before["files"]["quillion"]["exists"], false);
    EXPECT_FALSE(fs::exists(ws / ".opencode" / "quillion.json")) << "reading writes nothing";

    // The PATCH creates both files. The engine config gets a $schema key ahead of the patched
    // model, and the workspace file gets version 1.
    auto answer = send(*server, "PATCH", path("config"),
                       R"({"opencode": {"model": "a/b"}, "quillion": {"messaging": {"enabled": true}}})");
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto opencode = parse_json(read_text(ws / "opencode.jsonc")).value();
    EXPECT_EQ(keys_of(opencode), (std::vector<std::string>{"$schema", "model"}));
    auto quillion = parse_json(read_text(ws / ".opencode" / "quillion.json")).value();
    EXPECT_EQ(quillion["version"], 1);
    EXPECT_EQ(quillion["messaging"]["enabled"], true);
}

TEST_F(ContentTest, ABrokenFileIsReportedAndNeverOverwritten) {
    struct Case {
        const char* name;
        fs::path file;
        std::string text;
        bool readable;       // GET config still answers (the value parses, it just cannot be written back)
        const char* remove;  // an MCP removal that must touch this file, or none
    };
    // For each row one file is broken and the original text is restored at the end of the loop. A
    // GET is 422 config_invalid naming the file, unless the value still parses. A PATCH is always
    // 422 naming that file, and the listed MCP removal is 422 too.
    const Case cases[] = {
        {"engine config that does not parse", ws / "opencode.jsonc", "{\"model\": \"a\",, }", false, "mcp/files"},
        {"engine config that is not an object", ws / "opencode.jsonc", "[1, 2]", false, "mcp/files"},
        {"engine config holding NaN", ws / "opencode.jsonc", "{\"x\": NaN, \"mcp\": {\"files\": {}}}", true,
         "mcp/files"},
        {"workspace file that does not parse", ws / ".opencode" / "quillion.json", "{\"version\": 1", false, nullptr},
        {"workspace file that is not an object", ws / ".opencode" / "quillion.json", "\"text\"", false, nullptr},
        {"user's engine config that does not parse", global / "opencode.json", "{oops", false, "mcp/shared"},
    };
    auto server = start_ws();
    ASSERT_TRUE(server);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto good = read_text(c.file);
        write_text(c.file, c.text);
        auto others = std::vector<std::pair<fs::path, std::string>>{};
        // A snapshot of all three files, the broken one included, is taken so the check at the end
        // can prove that no refused call wrote to any of them.
        for (const auto& f : {ws / "opencode.jsonc", ws / ".opencode" / "quillion.json", global / "opencode.json"})
            others.emplace_back(f, read_text(f));

        auto read = send(*server, "GET", path("config"));
        if (c.readable) {
            EXPECT_EQ(read->status, 200) << read->body;
        } else {
            EXPECT_EQ(read->status, 422) << read->body;
            EXPECT_EQ(body_json(read)["code"], "config_invalid");
            EXPECT_EQ(body_json(read)["details"]["file"], c.file.string());
        }
        auto patched = send(*server, "PATCH", path("config"),
                            R"({"opencode": {"model": "x"}, "quillion": {"messaging": {"enabled": true}}})");
        // Even when the broken file is the user's config, which this patch does not name, the
        // patch is refused and names that file.
        EXPECT_EQ(patched->status, 422) << patched->body;
        EXPECT_EQ(body_json(patched)["details"]["file"], c.file.string());
        if (c.remove) {
            auto removed = send(*server, "DELETE", path(c.remove));
            EXPECT_EQ(removed->status, 422) << removed->body;
        }
        for (const auto& [f, text] : others) EXPECT_EQ(read_text(f), text) << f << " is left as it was";
        write_text(c.file, good);
    }
}

TEST_F(ContentTest, ACollaboratorSeesSecretsMaskedAndCannotOverwriteThemWithTheMask) {
    auto server = start_ws();
    ASSERT_TRUE(server);
    auto guest = bearer(collaborator_token(*server));

    // For a collaborator, secret values such as environment values and headers are replaced by
    // "********", while the URL and command stay readable.
    auto mcp = body_json(send(*server, "GET", path("mcp"), "", guest));
    EXPECT_EQ(mcp["workspace"][0]["config"]["environment"]["API_TOKEN"], "********");
    EXPECT_EQ(mcp["workspace"][1]["config"]["headers"]["Authorization"], "********");
    EXPECT_EQ(mcp["workspace"][1]["config"]["url"], "https://docs.example/mcp") << "only secrets are masked";
    EXPECT_EQ(mcp["workspace"][0]["config"]["command"], Json::parse(R"(["npx", "files-mcp"])"));

    auto config = body_json(send(*server, "GET", path("config"), "", guest));
    EXPECT_EQ(config["opencode"]["mcp"]["files"]["environment"]["API_TOKEN"], "********");
    EXPECT_EQ(config["effectiveOpencode"]["mcp"]["docs"]["headers"]["Authorization"], "********");
    auto file = body_json(send(*server, "GET", path("opencode-config?scope=project"), "", guest));
    // The raw-text answer is marked masked, and no "secret" substring may survive anywhere in its
    // content.
    EXPECT_EQ(file["masked"], true);
    EXPECT_EQ(file["content"].get<std::string>().find("secret"), std::string::npos) << file["content"];

    // The settings screen saves the whole engine configuration it read; the masked values stay the real ones.
    Json whole = config["opencode"];
    whole["model"] = "mock/m9";
    // The new server's header carries the mask but has no stored value behind it.
    whole["mcp"]["new"] = Json{{"type", "remote"}, {"url", "https://n.example"}, {"headers", {{"X-Key", "********"}}}};
    auto saved = send(*server, "PATCH", path("config"), Json{{"opencode", whole}}.dump(), guest);
    ASSERT_EQ(saved->status, 200) << saved->body;
    auto written = parse_json5(read_text(ws / "opencode.jsonc")).value();
    EXPECT_EQ(written["model"], "mock/m9");
    // The masked values saved back are replaced by the real ones already on disk, so the secrets
    // survive a collaborator's save.
    EXPECT_EQ(written["mcp"]["files"]["environment"]["API_TOKEN"], "env-secret");
    EXPECT_EQ(written["mcp"]["docs"]["headers"]["Authorization"], "Bearer header-secret");
    EXPECT_EQ(written["mcp"]["new"]["headers"], Json::object()) << "a mask with nothing behind it is dropped";

    auto owner = body_json(send(*server, "GET", path("mcp")));
    EXPECT_EQ(owner["workspace"][0]["config"]["environment"]["API_TOKEN"], "env-secret");
}

TEST_F(ContentTest, SkillNamesAndBundlePathsThatLeadElsewhereAreRefused) {
    auto server = start_ws();
    ASSERT_TRUE(server);
    write_text(root / "x" / "SKILL.md", "outside\n");
    struct Case {
        std::string method, target, body;
        std::string code;
    };
    auto bundle = [](const std::string& file_path) {
        return Json{{"name", "evil"},
                    {"files", Json::array({Json{{"path", "SKILL.md"}, {"content", "x"}},
                                           Json{{"path", file_path}, {"content", "pwned"}}})}}
            .dump();
    };
    // Percent-encoded "../" and "/" in a skill name are decoded and then refused as invalid_path.
    // Names that only break the naming rule (upper case, underscore, a leading or trailing dash)
    // are invalid_request. Bundle file paths that climb out, are absolute or hold a NUL byte are
    // invalid_path.
    const Case cases[] = {
        {"GET", path("skills/%2E%2E%2Fx"), "", "invalid_path"},
        {"GET", path("skills/..%2F..%2Fx"), "", "invalid_path"},
        {"GET", path("skills/a%2Fb"), "", "invalid_path"},
        {"GET", path("skills/%2Fetc%2Fpasswd"), "", "invalid_path"},
        {"GET", path("skills/.."), "", "invalid_path"},
        {"GET", path("skills/Bad_Name"), "", "invalid_request"},
        {"DELETE", path("skills/%2E%2E%2Fx"), "", "invalid_path"},
        {"DELETE", path("skills/a%2Fb"), "", "invalid_path"},
        {"POST", path("skills"), R"({"name": "../x", "content": "hi"})", "invalid_path"},
        {"POST", path("skills"), R"({"name": "/abs", "content": "hi"})", "invalid_path"},
        {"POST", path("skills"), R"({"name": "-bad-", "content": "hi"})", "invalid_request"},
        {"POST", path("skills"), bundle("../../escape.md"), "invalid_path"},
        {"POST", path("skills"), bundle("/etc/escape.md"), "invalid_path"},
        {"POST", path("skills"), bundle("docs/../../../escape.md"), "invalid_path"},
        {"POST", path("skills"), bundle(std::string("nul\0byte", 8)), "invalid_path"},
    };
    for (const auto& c : cases) {
        auto answer = send(*server, c.method, c.target, c.body);
        ASSERT_TRUE(answer) << c.target;
        EXPECT_EQ(answer->status, 400) << c.method << " " << c.target << " " << c.body << ": " << answer->body;
        EXPECT_EQ(body_json(answer)["code"], c.code) << c.method << " " << c.target << " " << c.body;
    }
    EXPECT_EQ(read_text(root / "x" / "SKILL.md"), "outside\n");
    // A refused bundle writes nothing, not even its valid SKILL.md.
    EXPECT_FALSE(fs::exists(ws / ".opencode" / "skills" / "evil")) << "a refused bundle writes nothing";
    EXPECT_FALSE(fs::exists(ws / "escape.md"));
    EXPECT_FALSE(fs::exists(root / "escape.md"));
}

TEST_F(ContentTest, SkillsAreSavedEditedBundledAndRemovedInTheirScope) {
    auto server = start_ws();
    ASSERT_TRUE(server);
    struct Step {
        const char* name;
        std::string method, target, body;
        int status;
        std::string code;  // for refusals
    };
    std::string bundle_v1 = R"({"name": "kit", "files": [{"path": "SKILL.md", "content": "Kit v1\n"},
                                {"path": "docs\\guide.md", "content": "guide"}]})";
    std::string bundle_v2 =
        R"({"name": "kit", "replace": true, "files": [{"path": "SKILL.md", "content": "Kit v2\n"}]})";
    // The steps run in order, and each one depends on the state the earlier ones left. A
    // single-content POST overwrites an existing skill unless replace is false. A bundle needs
    // replace true to overwrite. A skill with neither content nor a description is refused.
    const Step steps[] = {
        {"new skill", "POST", path("skills"), R"({"name": "delta", "content": "Delta does things."})", 200, ""},
        {"edit it", "POST", path("skills"), R"({"name": "delta", "content": "Delta, edited."})", 200, ""},
        {"refuse with replace false", "POST", path("skills"), R"({"name": "delta", "content": "x", "replace": false})",
         409, "skill_exists"},
        {"from a description", "POST", path("skills"),
         R"({"name": "epsilon", "description": "Epsilon helper", "trigger": "when epsilon"})", 200, ""},
        {"no content", "POST", path("skills"), R"({"name": "zeta"})", 400, "invalid_request"},
        {"global skill", "POST", path("skills"), R"({"name": "alpha", "content": "User alpha", "scope": "global"})",
         200, ""},
        {"bundle", "POST", path("skills"), bundle_v1, 200, ""},
        {"bundle again", "POST", path("skills"), bundle_v1, 409, "skill_exists"},
        {"bundle replaced", "POST", path("skills"), bundle_v2, 200, ""},
        {"bundle without SKILL.md", "POST", path("skills"),
         R"({"name": "nokit", "files": [{"path": "README.md", "content": "x"}]})", 400, "invalid_request"},
        {"bundle with no files", "POST", path("skills"), R"({"name": "nokit", "files": []})", 400, "invalid_request"},
        {"unknown scope", "POST", path("skills"), R"({"name": "eta", "content": "x", "scope": "team"})", 400,
         "invalid_request"},
        {"delete project alpha", "DELETE", path("skills/alpha"), "", 200, ""},
        {"delete it again", "DELETE", path("skills/alpha"), "", 404, "skill_not_found"},
        {"delete unknown", "DELETE", path("skills/nothing?scope=global"), "", 404, "skill_not_found"},
    };
    for (const auto& s : steps) {
        auto answer = send(*server, s.method, s.target, s.body);
        ASSERT_TRUE(answer) << s.name;
        EXPECT_EQ(answer->status, s.status) << s.name << ": " << answer->body;
        if (!s.code.empty()) {
            EXPECT_EQ(body_json(answer)["code"], s.code) << s.name;
        }
    }
    auto skills = ws / ".opencode" / "skills";
    // Saved content gets a trailing newline: "Delta, edited." is stored as "Delta, edited.\n".
    EXPECT_EQ(read_text(skills / "delta" / "SKILL.md"), "Delta, edited.\n");
    auto epsilon = read_text(skills / "epsilon" / "SKILL.md");
    EXPECT_NE(epsilon.find("description: \"Epsilon helper\""), std::string::npos) << epsilon;
    EXPECT_EQ(read_text(skills / "kit" / "SKILL.md"), "Kit v2\n");
    // bundle_v2 replaces the whole skill folder, so the second file of bundle_v1 must leave no
    // trace.
    EXPECT_FALSE(fs::exists(skills / "kit" / "docs")) << "a replaced bundle leaves none of the old files";
    EXPECT_FALSE(fs::exists(skills / "alpha"));
    EXPECT_EQ(read_text(home / ".config" / "opencode" / "skills" / "alpha" / "SKILL.md"), "User alpha\n")
        << "removing the project's skill leaves the user's of the same name";

    auto listed = body_json(send(*server, "GET", path("skills?includeGlobal=true")));
    // Deleting the project's alpha leaves the user's alpha in the merged list, which stays sorted
    // by name.
    EXPECT_EQ(names_of(listed["items"]), Json::parse(R"(["alpha", "beta", "delta", "epsilon", "gamma", "kit"])"));
    auto read = body_json(send(*server, "GET", path("skills/epsilon")));
    EXPECT_EQ(read["description"], "Epsilon helper");
    EXPECT_EQ(read["trigger"], "when epsilon");
}

TEST_F(ContentTest, McpServersAreRemovedFromTheFileThatDefinesThemAndSignedOut) {
    auto auth = root / "xdg-data" / "opencode" / "mcp-auth.json";
    // The sign-in file holds entries for docs and shared.
    write_text(auth, R"({"docs": {"tokens": {"accessToken": "a"}}, "shared": {"tokens": {"accessToken": "b"}}})");
    auto server = start_ws();
    ASSERT_TRUE(server);
    struct Step {
        std::string target;
        int status;
        std::string code;
    };
    // Each step depends on the ones before it. docs is removed from the project file and shared
    // from the user's. Removing a server leaves its sign-in, which is why the later sign-out of
    // docs still finds it. A second sign-out, or a server never defined, reports
    // mcp_not_signed_in.
    const Step steps[] = {
        {path("mcp/docs"), 200, ""},
        {path("mcp/shared"), 200, ""},
        {path("mcp/docs"), 404, "mcp_not_found"},
        {path("mcp/docs/auth"), 200, ""},
        {path("mcp/docs/auth"), 404, "mcp_not_signed_in"},
        {path("mcp/nobody/auth"), 404, "mcp_not_signed_in"},
    };
    for (const auto& s : steps) {
        auto answer = send(*server, "DELETE", s.target);
        ASSERT_TRUE(answer) << s.target;
        EXPECT_EQ(answer->status, s.status) << s.target << ": " << answer->body;
        if (!s.code.empty()) {
            EXPECT_EQ(body_json(answer)["code"], s.code) << s.target;
        }
    }
    auto project = parse_json5(read_text(ws / "opencode.jsonc")).value();
    EXPECT_EQ(keys_of(project["mcp"]), (std::vector<std::string>{"files"}));
    auto user = parse_json(read_text(global / "opencode.json")).value();
    // The user's mcp object is kept empty rather than removed, and the user's other settings stay.
    EXPECT_EQ(user["mcp"], Json::object());
    EXPECT_EQ(user["share"], "manual");
    auto signins = parse_json(read_text(auth)).value();
    EXPECT_EQ(keys_of(signins), (std::vector<std::string>{"shared"}));
    // The sign-in file keeps only shared and is rewritten with mode 0600.
    EXPECT_EQ(fs::status(auth).permissions() & fs::perms::all, fs::perms(0600));

    fs::remove(auth);
    auto none = send(*server, "DELETE", path("mcp/shared/auth"));
    EXPECT_EQ(none->status, 404) << "no sign-in file: not signed in";
}

// Three set-ups are tried. With no engine configured, a reload is 503. A working engine gives 200.
// An address where nothing listens any more gives 502 engine_reload_failed.
TEST_F(ContentTest, EngineReloadDisposesTheWorkspacesFolderWithTheEnginesCredentials) {
    {
        auto server = start_ws();
        ASSERT_TRUE(server);
        auto answer = send(*server, "POST", path("engine/reload"));
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(body_json(answer)["code"], "engine_unavailable");
    }
    {
        FakeEngine engine;
        auto server = start_ws({"--opencode-base-url", engine.base_url()},
                               {{"QUILLION_OPENCODE_USERNAME", "eu"}, {"QUILLION_OPENCODE_PASSWORD", "ep"}});
        ASSERT_TRUE(server);
        // This reload goes through the /w/ mount.
        auto answer = send(*server, "POST", "/w/" + id + "/engine/reload");
        ASSERT_EQ(answer->status, 200) << answer->body;
        auto seen = engine.requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        // The fake engine must see exactly one request: a POST that disposes the workspace folder,
        // passed percent-encoded, sent with a fixed Basic authorization built from the credentials
        // set in the environment.
        EXPECT_EQ(seen[0].target, "/instance/dispose?directory=" + percent_encode(ws.string()));
        EXPECT_EQ(seen[0].header("authorization"), "Basic ZXU6ZXA=");
    }
    {
        // An engine that is not there: nothing listens on the port any more.
        std::string gone;
        {
            FakeEngine engine;
            gone = engine.base_url();
        }
        auto server = start_ws({"--opencode-base-url", gone});
        ASSERT_TRUE(server);
        auto answer = send(*server, "POST", path("engine/reload"));
        EXPECT_EQ(answer->status, 502) << answer->body;
        EXPECT_EQ(body_json(answer)["code"], "engine_reload_failed");
    }
}

// The sign-out as the engine itself sees it: its own "mcp auth list" reads the file the server changed.
// The skill list is answered from memory between reads: a change made through the server shows at once, one made
// on disk by someone else (the agent) soon after, and one list never shows another workspace's skills.
TEST_F(ContentTest, TheKeptSkillListFollowsChangesFromTheServerAndFromDisk) {
    fs::path other = root / "other";
    write_text(other / ".opencode" / "skills" / "omega" / "SKILL.md", "Omega.\n");
    // A second --workspace adds another folder, so the test can check that its skills never mix
    // with ws's.
    auto server = start_ws({"--workspace", other.string()});
    ASSERT_TRUE(server);
    auto names = [&](const std::string& target) { return names_of(body_json(send(*server, "GET", target))["items"]); };
    std::string other_id = local_workspace_id(normalize_local_path(other.string()));
    ASSERT_EQ(names(path("skills")), Json::array({"alpha", "beta"}));
    ASSERT_EQ(names("/workspace/" + other_id + "/skills"), Json::array({"omega"}));

    ASSERT_EQ(send(*server, "POST", path("skills"), R"({"name": "delta", "content": "Delta."})")->status, 200);
    EXPECT_EQ(names(path("skills")), Json::array({"alpha", "beta", "delta"})) << "the server's own change, at once";
    ASSERT_EQ(send(*server, "DELETE", path("skills/alpha"))->status, 200);
    EXPECT_EQ(names(path("skills")), Json::array({"beta", "delta"}));

    write_text(ws / ".opencode" / "skills" / "kappa" / "SKILL.md", "Kappa.\n");
    Json seen;
    // The loop polls every 50 ms, up to 40 times (about 2 seconds), for the skill written on disk
    // outside the server to appear.
    for (int i = 0; i < 40 && seen != Json::array({"beta", "delta", "kappa"}); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = names(path("skills"));
    }
    EXPECT_EQ(seen, Json::array({"beta", "delta", "kappa"})) << "a change on disk shows within moments";
    EXPECT_EQ(names("/w/" + id + "/skills"), seen) << "the mount reads the same list";
    // The other workspace's list is unaffected by any of these changes.
    EXPECT_EQ(names("/workspace/" + other_id + "/skills"), Json::array({"omega"}));
}

class ContentRealEngineTest : public ServerProgramTest {
protected:
    void SetUp() override {
        LANTERNA_REQUIRE_TEST_ENGINE(engine_bin);
        ServerProgramTest::SetUp();
    }
    // The engine's own "mcp auth list" runs in the project folder with a 90-second limit. Its
    // stdout and stderr come back joined, or an empty string when it could not run.
    std::string auth_status(const fs::path& project) {
        SpawnOptions options{engine_bin, {"mcp", "auth", "list"}, {}, project};
        auto ran = run_process(options, std::chrono::seconds(90));
        EXPECT_TRUE(ran && ran->success()) << (ran ? ran->stderr_bytes : ran.error());
        return ran ? ran->stdout_bytes + ran->stderr_bytes : "";
    }
    void TearDown() override {
        // With no engine_bin, TearDown does nothing, not even the base TearDown.
        if (engine_bin.empty()) return;
        if (engine.child.valid()) (void)engine.child.kill();
        ServerProgramTest::TearDown();
    }
    std::string engine_bin;
    SpawnedProcess engine;
};

TEST_F(ContentRealEngineTest, SigningOutRemovesTheSignInTheEngineReads) {
    auto ws = root / "ws";
    write_text(ws / "opencode.json", R"({"mcp": {"remote1": {"type": "remote", "url": "http://127.0.0.1:9/mcp"}}})");
    write_text(root / "xdg-data" / "opencode" / "mcp-auth.json",
               R"({"remote1": {"tokens": {"accessToken": "abc"}, "serverUrl": "http://127.0.0.1:9/mcp"}})");
    // The engine's output puts a terminal colour escape before each status word, so the match
    // includes it.
    ASSERT_NE(auth_status(ws).find("remote1 \x1b[90mauthenticated"), std::string::npos)
        << "the engine reads its sign-ins from that file";

    auto server = start({"--workspace", ws.string()});
    ASSERT_TRUE(server);
    std::string id = local_workspace_id(normalize_local_path(ws.string()));
    auto answer = send(*server, "DELETE", "/workspace/" + id + "/mcp/remote1/auth");
    ASSERT_EQ(answer->status, 200) << answer->body;
    // After the server's sign-out, the engine's own listing reports remote1 as not authenticated.
    EXPECT_NE(auth_status(ws).find("remote1 \x1b[90mnot authenticated"), std::string::npos);
}

TEST_F(ContentRealEngineTest, AReloadMakesTheEngineReadItsFilesAgain) {
    using namespace std::chrono_literals;
    auto ws = root / "ws";
    fs::create_directories(ws);
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EngineServe launch;
    launch.program = engine_bin;
    launch.port = *port;
    launch.workdir = ws.string();
    launch.username = "opencode";
    launch.password = "engine-secret-0123";
    // A real engine is served on a free port with a username and password. It gets up to 120
    // seconds to report healthy before the server is pointed at it with the same credentials.
    auto spawned = spawn_process(engine_serve_options(launch));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    engine = std::move(*spawned);
    sidecar::EngineEndpoint endpoint{"http://127.0.0.1:" + std::to_string(*port), launch.username, launch.password};
    ASSERT_TRUE(sidecar::wait_engine_healthy(endpoint, 120s).ok());

    auto server = start({"--workspace", ws.string(), "--opencode-base-url", endpoint.base_url},
                        token_env({{"QUILLION_OPENCODE_USERNAME", *launch.username},
                                   {"QUILLION_OPENCODE_PASSWORD", *launch.password}}));
    ASSERT_TRUE(server);
    std::string id = local_workspace_id(normalize_local_path(ws.string()));
    auto agents = [&] {
        // The answer comes from the engine itself, whose built-in agents include "build".
        auto answer = send(*server, "GET", "/w/" + id + "/opencode/agent");
        return answer && answer->status == 200 ? answer->body : std::string("failed");
    };
    auto before = agents();
    ASSERT_NE(before.find("\"build\""), std::string::npos) << before;
    ASSERT_EQ(before.find("late-helper"), std::string::npos);
    // The agent file is added after the engine has already read its files, so only a reload can
    // make it show.
    write_text(ws / ".opencode" / "agents" / "late-helper.md",
               "---\ndescription: Added later\nmode: subagent\n---\nHelp.\n");

    auto reloaded = send(*server, "POST", "/workspace/" + id + "/engine/reload");
    ASSERT_EQ(reloaded->status, 200) << reloaded->body;
    EXPECT_NE(agents().find("late-helper"), std::string::npos) << "the engine read the new agent file";
    auto listed = body_json(send(*server, "GET", "/workspace/" + id + "/agents"));
    EXPECT_EQ(listed["items"][0]["name"], "late-helper");
}

// The engine configuration is edited in place: the person's comments and layout outlive a patch.
TEST(ContentJson5Edit, APatchEditsTheTextInPlaceOrGivesWayToARewrite) {
    // Each case computes the expected value by merge-patching the parsed text, or an empty object
    // when the text does not parse. patch_json5_text must return the listed text, or nothing when
    // it cannot edit in place, and any text it returns must parse back to that expected value.
    const std::string base = "{\n  // models\n  \"a\": 1, // one\n  \"b\": 2,\n  \"c\": 3\n}\n";
    struct Case {
        const char* name;
        std::string text;
        const char* patch;
        std::optional<std::string> result;  // none: not editable in place
    };
    // Removing "a" also drops its trailing "// one" but keeps the leading "// models". Removing
    // the last member drops the comma before it, and adding after "1 // one" puts the comma before
    // the comment. New members are indented two spaces per level. A duplicate key, a non-object,
    // an unterminated text or removing every member yields nothing.
    const Case cases[] = {
        {"replace keeps comments", base, R"({"a": 5})",
         "{\n  // models\n  \"a\": 5, // one\n  \"b\": 2,\n  \"c\": 3\n}\n"},
        {"remove the middle", base, R"({"b": null})", "{\n  // models\n  \"a\": 1, // one\n  \"c\": 3\n}\n"},
        {"remove the last", base, R"({"c": null})", "{\n  // models\n  \"a\": 1, // one\n  \"b\": 2\n}\n"},
        {"remove the first", base, R"({"a": null})", "{\n  // models\n  \"b\": 2,\n  \"c\": 3\n}\n"},
        {"remove the last two", base, R"({"b": null, "c": null})", "{\n  // models\n  \"a\": 1\n}\n"},
        {"remove a missing key", base, R"({"zz": null})", base},
        {"add after a comment", "{\n  \"a\": 1 // one\n}", R"({"n": {"x": [true]}})",
         "{\n  \"a\": 1, // one\n  \"n\": {\n    \"x\": [\n      true\n    ]\n  }\n}"},
        {"add after a trailing comma", "{\n  a: 'x',\n}", R"({"b": 2})", "{\n  a: 'x',\n  \"b\": 2\n}"},
        {"add while removing the end", base, R"({"c": null, "d": 4})",
         "{\n  // models\n  \"a\": 1, // one\n  \"b\": 2,\n  \"d\": 4\n}\n"},
        {"add on one line", R"({"a": {"x": 1}})", R"({"a": {"y": 2}})", R"({"a": {"x": 1, "y": 2}})"},
        {"nested edit", "{\n  \"mcp\": {\n    // docs\n    \"docs\": {\"url\": \"u\"},\n    \"files\": {}\n  }\n}",
         R"({"mcp": {"files": null, "docs": {"url": "v"}}})",
         "{\n  \"mcp\": {\n    // docs\n    \"docs\": {\"url\": \"v\"}\n  }\n}"},
        {"an object emptied is written anew", "{\n  \"keep\": 1, /* k */\n  \"tools\": {\"x\": false}\n}",
         R"({"tools": {"x": null}})", "{\n  \"keep\": 1, /* k */\n  \"tools\": {}\n}"},
        {"a scalar becomes an object", "{\"a\": 1}", R"({"a": {"b": null, "c": 1}})", "{\"a\": {\n  \"c\": 1\n}}"},
        // The comma after the last member and the added member land at the same place.
        {"add when the last value ends its line", "{\n  \"s\": 1\n}\n", R"({"model": 2, "n": {}})",
         "{\n  \"s\": 1,\n  \"model\": 2,\n  \"n\": {}\n}\n"},
        {"add after a leading comment and a nested object",
         "{\n  // keep me\n  \"$schema\": \"s\",\n  \"permission\": {\n    \"x\": {\n      \"/a/*\": \"ask\"\n    }\n  }\n}\n",
         R"({"model": "a/b"})",
         "{\n  // keep me\n  \"$schema\": \"s\",\n  \"permission\": {\n    \"x\": {\n      \"/a/*\": \"ask\"\n    }\n  },\n  \"model\": \"a/b\"\n}\n"},
        {"a key written twice", "{\"a\": 1, \"a\": 2}", R"({"a": 3})", std::nullopt},
        {"not an object", "[1]", R"({"a": 1})", std::nullopt},
        {"everything removed", "{\"a\": 1}", R"({"a": null})", std::nullopt},
        {"unterminated", "{\"a\": 1", R"({"a": 2})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json patch = parse_json(c.patch).value();
        auto parsed = parse_json5(c.text);
        Json expected = parsed ? *parsed : Json::object();
        server_program::merge_patch(expected, patch);
        auto edited = server_program::patch_json5_text(c.text, patch, expected);
        EXPECT_EQ(edited, c.result);
        if (edited) {
            EXPECT_EQ(parse_json5(*edited).value(), expected);
        }
    }
}

}  // namespace
}  // namespace lanterna::testing
