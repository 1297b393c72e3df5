// The admin calls: served from the admin folder to signed-in accounts only, never reading outside it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "accounts_program/accounts_program.h"

namespace lanterna::testing {
namespace {

// Starts one server per test and signs in one user, whose token every admin call below uses.
class Admin : public AccountsProgramTest {
protected:
    void SetUp() override {
        AccountsProgramTest::SetUp();
        server = start();
        ASSERT_NE(server, nullptr);
        token = sign_in(*server, "Admin user");
        ASSERT_FALSE(token.empty());
    }
    // The admin folder lives in the server's data folder; the tests expect it to hold seeded
    // skills, MCP presets and scheduler entries.
    fs::path admin() const { return data_dir() / "admin"; }
    httplib::Result get(const std::string& path) { return server->client().Get(path, bearer(token)); }

    std::unique_ptr<RunningAccounts> server;
    std::string token;
};

TEST_F(Admin, EveryCallNeedsAValidAccountToken) {
    auto attempt = start_attempt(*server);
    auto web = confirm(*server, attempt.id, form_nonce(*server, attempt.id), "Web only");
    // The browser session's token is the cookie value after `=`, so it can be sent as a bearer
    // token too.
    std::string web_token = web.cookie.substr(web.cookie.find('=') + 1);
    struct Call {
        std::string method, path;
    } calls[] = {
        {"GET", "/api/open/skills"},
        {"GET", "/api/open/skills/release-notes/files"},
        {"POST", "/api/open/skills/release-notes/install"},
        {"GET", "/api/open/workspace-sync/mcp"},
        {"GET", "/api/open/scheduler"},
    };
    struct Caller {
        const char* name;
        httplib::Headers headers;
        int status;
    } callers[] = {
        {"no token", {}, 401},
        {"unknown token", bearer(std::string(64, 'e')), 401},
        {"browser session", bearer(web_token), 401},
        {"basic scheme", {{"Authorization", "Basic " + token}}, 401},
        {"account token", bearer(token), 200},
        {"lower-case scheme", {{"Authorization", "bearer " + token}}, 200},
    };
    for (const auto& call : calls) {
        for (const auto& caller : callers) {
            SCOPED_TRACE(call.method + " " + call.path + " / " + caller.name);
            // POST calls send an empty JSON body, so only the authorization header decides the
            // answer.
            auto res = call.method == "GET" ? server->client().Get(call.path, caller.headers)
                                            : server->client().Post(call.path, caller.headers, "", "application/json");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, caller.status) << res->body;
            // Refused calls must also carry the "unauthorized" code in their JSON body, not just
            // the status.
            if (caller.status == 401) {
                EXPECT_EQ(body_json(res)["code"], "unauthorized");
            }
        }
    }
}

TEST_F(Admin, ServesTheSeededFolderAndItsEdits) {
    auto skills = body_json(get("/api/open/skills"));
    // Two seeded skills, expected in this order.
    ASSERT_EQ(skills["items"].size(), 2u) << skills;
    EXPECT_EQ(skills["items"][0]["id"], "code-review");
    EXPECT_EQ(skills["items"][1]["id"], "release-notes");
    EXPECT_EQ(skills["items"][1]["description"], "Write release notes from the commits since the last tag.");

    auto files = body_json(get("/api/open/skills/release-notes/files"));
    EXPECT_EQ(files["slug"], "release-notes");
    ASSERT_EQ(files["files"].size(), 2u);
    EXPECT_EQ(files["files"][0]["path"], "SKILL.md");
    EXPECT_EQ(files["files"][1]["path"], "template.md");
    // A file's content must match the file on disk byte for byte.
    EXPECT_EQ(files["files"][0]["content"], read_text(admin() / "skills/release-notes/SKILL.md"));

    auto install = [&] {
        return body_json(
            server->client().Post("/api/open/skills/code-review/install", bearer(token), "", "application/json"));
    };
    // Each install call raises the count by one, so the second call sees 2.
    EXPECT_EQ(install()["installs"], 1);
    EXPECT_EQ(install()["installs"], 2);

    EXPECT_EQ(body_json(get("/api/open/workspace-sync/mcp"))["items"].size(), 2u);
    EXPECT_EQ(body_json(get("/api/open/scheduler"))["items"][0]["id"], "daily-summary");

    // A team's edit shows at once; a file that is not a JSON object is left out; a nested file is served.
    write_text(admin() / "scheduler/nightly.json", R"({"name":"Nightly","schedule":"0 2 * * *","prompt":"Run tests"})");
    write_text(admin() / "scheduler/broken.json", "{ not json");
    write_text(admin() / "scheduler/list.json", "[1, 2]");
    write_text(admin() / "skills/ops/SKILL.md", "---\nname: ops\ndescription: \"Quoted\"\n---\nBody\n");
    write_text(admin() / "skills/ops/scripts/run.sh", "echo hi\n");
    auto scheduler = body_json(get("/api/open/scheduler"))["items"];
    // Three items means the broken file and the JSON array were both left out, leaving the seeded
    // entry plus "nightly".
    ASSERT_EQ(scheduler.size(), 3u) << scheduler;
    EXPECT_EQ(scheduler[1]["id"], "nightly");
    EXPECT_EQ(scheduler[1]["name"], "Nightly");
    auto ops = body_json(get("/api/open/skills"))["items"];
    // The quotes around the front-matter description are removed.
    EXPECT_EQ(ops[1]["description"], "Quoted");
    auto ops_files = body_json(get("/api/open/skills/ops/files"))["files"];
    ASSERT_EQ(ops_files.size(), 2u);
    // A nested file is listed by its path relative to the skill folder.
    EXPECT_EQ(ops_files[1]["path"], "scripts/run.sh");

    // An unknown skill gives 404 for both reading its files and installing it.
    EXPECT_EQ(get("/api/open/skills/missing/files")->status, 404);
    EXPECT_EQ(server->client().Post("/api/open/skills/missing/install", bearer(token), "", "application/json")->status,
              404);
}

TEST_F(Admin, NothingOutsideTheAdminFolderIsServed) {
    write_text(root / "secret/SKILL.md", "---\nname: secret\n---\nTOP SECRET\n");
    write_text(root / "secret/key.txt", "TOP SECRET");
    write_text(root / "secret.json", R"({"id":"secret","value":"TOP SECRET"})");
    // Links leading out: a whole skill folder, a file in a real skill, an MCP preset.
    fs::create_directory_symlink(root / "secret", admin() / "skills/linked");
    fs::create_symlink(root / "secret/key.txt", admin() / "skills/release-notes/key.txt");
    fs::create_symlink(root / "secret.json", admin() / "mcp/secret.json");

    for (const char* path : {"/api/open/skills", "/api/open/skills/release-notes/files", "/api/open/workspace-sync/mcp",
                             "/api/open/skills/linked/files"}) {
        SCOPED_TRACE(path);
        auto res = get(path);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->body.find("TOP SECRET"), std::string::npos) << res->body;
        // A linked folder must not even appear as a skill name in any listing.
        EXPECT_EQ(res->body.find("linked"), std::string::npos);
    }
    EXPECT_EQ(get("/api/open/skills/linked/files")->status, 404);
    for (const char* id :
         {"..", "../..", "%2e%2e", "..%2f..%2fsecret", "release-notes%2f..%2f..%2f..%2fsecret", ".hidden"}) {
        SCOPED_TRACE(id);
        auto res = get(std::string("/api/open/skills/") + id + "/files");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body.find("TOP SECRET"), std::string::npos);
    }
}

}  // namespace
}  // namespace lanterna::testing
