// Who may call what: every route but the health needs a token; issued tokens are stored as hashes only, survive
// a restart, stop working when revoked and stay with the server that issued them; CORS answers only the
// origins --cors names.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "core/crypto.h"
#include "quillion-server/database.h"
#include "quillion_server/owner_token.h"
#include "server_program/server_program.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

struct Issued {
    std::string token, id;
};

// Posts a token request with the given headers and returns the secret and id. If there is no
// answer, or the body lacks "token", it records a failure and returns empty strings, so callers
// keep running and their own checks fail.
Issued issue(RunningServer& server, const httplib::Headers& by, const std::string& body) {
    auto answer = server.client().Post("/tokens", by, body, "application/json");
    EXPECT_TRUE(answer);
    // Returning here avoids dereferencing an absent answer.
    if (!answer) return {};
    EXPECT_EQ(answer->status, 201) << answer->body;
    auto json = body_json(answer);
    // Guards the get<std::string>() calls below, which would throw on a missing "token" key.
    if (!json.is_object() || !json.contains("token")) return {};
    return {json["token"].get<std::string>(), json["id"].get<std::string>()};
}

// Keys in the object's own iteration order, so comparing against a vector checks both which keys
// exist and their order.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

// Rows of the database, read the way another program would.
std::vector<std::vector<std::string>> query(const std::filesystem::path& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << db_path;
        // sqlite3_open_v2 can hand back a handle even when it fails, so the handle is closed on
        // this path as well.
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* stmt = nullptr;
    // After a failed prepare stmt stays null, so the loop is skipped and an empty result is
    // returned after the failure is recorded.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            auto* text = sqlite3_column_text(stmt, i);
            row.push_back(text ? reinterpret_cast<const char*>(text) : "<null>");
        }
        rows.push_back(row);
    }
    // sqlite3_finalize accepts a null statement, so this also runs after a failed prepare.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

// Returns the permission bits only, or 0 when stat fails. A missing file therefore never matches
// an expected mode such as 0600.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

TEST_F(ServerProgramTest, EveryRouteButHealthNeedsAValidToken) {
    std::filesystem::create_directories(root / "ws");
    // The same derivation the server applies to the folder, giving the id used in /w/<id>/ paths.
    std::string id = local_workspace_id(normalize_local_path((root / "ws").string()));
    auto server = start({"--workspace", (root / "ws").string()});
    ASSERT_TRUE(server);
    // The host token issues the owner token, and the owner token then issues a collaborator token.
    auto owner = issue(*server, host_header(kHostToken), kDesktopOwnerTokenBody);
    auto collaborator = issue(*server, bearer(owner.token), R"({"scope":"collaborator","label":"Ana"})");
    // This third token is revoked right away, so its case below shows that revocation takes effect
    // at once.
    auto revoked = issue(*server, bearer(kClientToken), R"({"scope":"collaborator"})");
    auto gone = server->client().Delete("/tokens/" + revoked.id, bearer(kClientToken));
    ASSERT_TRUE(gone);
    ASSERT_EQ(gone->status, 200) << gone->body;

    // code is the expected error code. For a success only the status is checked, not the body.
    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        int status;
        const char* code;  // of the {code, message} answer; nullptr for a success
    };
    // Without a valid token, unknown routes and unknown workspaces answer 401 like known ones,
    // while the same paths with a token answer 404. A known workspace's health is open, but an
    // unknown id's health is 401. The scheme name must be Bearer in any case, so "Basic" with the
    // right secret fails. Collaborators reach workspaces but are refused token management with
    // 403.
    const Case cases[] = {
        {"health is open", "GET", "/health", {}, 200, nullptr},
        {"a workspace's health is open", "GET", "/w/" + id + "/health", {}, 200, nullptr},
        {"no token", "GET", "/workspaces", {}, 401, "unauthorized"},
        {"wrong token", "GET", "/workspaces", bearer("not-the-token"), 401, "unauthorized"},
        {"client token with another scheme",
         "GET",
         "/workspaces",
         {{"Authorization", std::string("Basic ") + kClientToken}},
         401,
         "unauthorized"},
        {"wrong host token", "GET", "/workspaces", host_header("host-token-0000000000"), 401, "unauthorized"},
        {"revoked token", "GET", "/workspaces", bearer(revoked.token), 401, "unauthorized"},
        {"unknown workspace's health", "GET", "/w/ws_000000000000/health", {}, 401, "unauthorized"},
        {"unknown route without token", "GET", "/nothing-here", {}, 401, "unauthorized"},
        {"engine proxy without token", "GET", "/w/" + id + "/opencode/session", {}, 401, "unauthorized"},
        {"client token", "GET", "/workspaces", bearer(kClientToken), 200, nullptr},
        {"bearer scheme in lower case",
         "GET",
         "/workspaces",
         {{"Authorization", std::string("bearer ") + kClientToken}},
         200,
         nullptr},
        {"host token", "GET", "/workspaces", host_header(kHostToken), 200, nullptr},
        {"owner token", "GET", "/w/" + id + "/workspaces", bearer(owner.token), 200, nullptr},
        {"collaborator token", "GET", "/workspaces", bearer(collaborator.token), 200, nullptr},
        {"collaborator cannot issue", "POST", "/tokens", bearer(collaborator.token), 403, "forbidden"},
        {"collaborator cannot list", "GET", "/tokens", bearer(collaborator.token), 403, "forbidden"},
        {"collaborator cannot revoke", "DELETE", "/tokens/" + owner.id, bearer(collaborator.token), 403, "forbidden"},
        {"unknown route with token", "GET", "/nothing-here", bearer(kClientToken), 404, "not_found"},
        {"unknown workspace with token", "GET", "/w/ws_000000000000/workspaces", bearer(kClientToken), 404,
         "workspace_not_found"},
    };
    auto client = server->client();
    for (const auto& c : cases) {
        std::string method = c.method;
        // GET, POST or otherwise DELETE. POST always sends an owner-scope body, so the
        // collaborator case asks for the strongest scope.
        auto answer = method == "GET" ? client.Get(c.path.c_str(), c.headers)
                      : method == "POST"
                          ? client.Post(c.path.c_str(), c.headers, R"({"scope":"owner"})", "application/json")
                          : client.Delete(c.path.c_str(), c.headers);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
        if (!c.code) continue;
        auto body = body_json(answer);
        // Every error body has exactly code and message, in that order.
        EXPECT_EQ(keys_of(body), (std::vector<std::string>{"code", "message"})) << c.name << ": " << answer->body;
        EXPECT_EQ(body["code"], c.code) << c.name;
    }
    // The owner token still works after the collaborator's attempt to revoke it.
    auto still = client.Get("/tokens", bearer(owner.token));
    ASSERT_TRUE(still);
    EXPECT_EQ(still->status, 200);
}

TEST_F(ServerProgramTest, IssuedTokensAreListedWithoutSecretsStoredAsHashesAndRevocable) {
    auto server = start();
    ASSERT_TRUE(server);
    auto answer = server->client().Post("/tokens", host_header(kHostToken), kDesktopOwnerTokenBody, "application/json");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 201) << answer->body;
    auto owner = body_json(answer);
    // Only the issue answer carries the secret, alongside id, scope, label and createdAt, in this
    // order.
    EXPECT_EQ(keys_of(owner), (std::vector<std::string>{"token", "id", "scope", "label", "createdAt"}));
    EXPECT_EQ(owner["scope"], "owner");
    EXPECT_EQ(owner["label"], "Lanterna desktop owner token");
    // The secret has at least 32 characters.
    EXPECT_GE(owner["token"].get<std::string>().size(), 32u);
    // The scope is trimmed before it is matched, and a label of only spaces is stored as no label.
    auto collaborator = issue(*server, bearer(owner["token"]), R"({"scope":" collaborator ","label":"  "})");

    auto listed = server->client().Get("/tokens", bearer(kClientToken));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200);
    auto items = body_json(listed)["items"];
    ASSERT_EQ(items.size(), 2u);
    // Listed items have the same keys minus "token", in issue order: owner first.
    EXPECT_EQ(keys_of(items[0]), (std::vector<std::string>{"id", "scope", "label", "createdAt"}));
    EXPECT_EQ(items[0]["id"], owner["id"]);
    EXPECT_EQ(items[1]["scope"], "collaborator");
    EXPECT_TRUE(items[1]["label"].is_null()) << "a blank label is no label";
    // The owner's secret appears nowhere in the listing body.
    EXPECT_EQ(listed->body.find(owner["token"].get<std::string>()), std::string::npos);

    // Refused bodies leave nothing behind.
    struct Bad {
        const char* body;
        const char* message;
    };
    // Each body is refused with 400 invalid_request and this exact message. The row count checked
    // below is still two, so none of them stored a token.
    const Bad bad[] = {
        {"", "the request needs a JSON object body"},
        {"[1]", "the body must be a JSON object"},
        {R"({"label":"x"})", "`scope` is required"},
        {R"({"scope":"admin"})", "`scope` must be \"owner\" or \"collaborator\""},
        {R"({"scope":"owner","label":5})", "`label` must be a string"},
    };
    for (const auto& b : bad) {
        auto refused = server->client().Post("/tokens", bearer(kClientToken), b.body, "application/json");
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 400) << b.body;
        EXPECT_EQ(body_json(refused)["code"], "invalid_request") << b.body;
        EXPECT_EQ(body_json(refused)["message"], b.message) << b.body;
    }

    // The first revoke answers 200. Revoking the same id again answers 404 token_not_found, not a
    // second success.
    auto revoked = server->client().Delete(("/tokens/" + collaborator.id).c_str(), host_header(kHostToken));
    ASSERT_TRUE(revoked);
    EXPECT_EQ(revoked->status, 200);
    auto again = server->client().Delete(("/tokens/" + collaborator.id).c_str(), host_header(kHostToken));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 404);
    EXPECT_EQ(body_json(again)["code"], "token_not_found");

    // The database: owner-only, WAL, a schema version, and nothing but hashes of the secrets.
    auto db = data_dir() / "quillion-server.db";
    // The folder is 0700 and the database 0600, so only the owning user can read or list them.
    EXPECT_EQ(mode_of(data_dir()), 0700u);
    EXPECT_EQ(mode_of(db), 0600u);
    EXPECT_EQ(query(db, "PRAGMA journal_mode"), (std::vector<std::vector<std::string>>{{"wal"}}));
    EXPECT_EQ(query(db, "SELECT version FROM schema_version"),
              (std::vector<std::vector<std::string>>{{std::to_string(server_program::kSchemaVersion)}}));
    // created_at orders the rows, and rowid breaks ties between tokens issued within the same
    // stored timestamp.
    auto rows = query(db, "SELECT id, token_hash, revoked_at IS NOT NULL FROM tokens ORDER BY created_at, rowid");
    ASSERT_EQ(rows.size(), 2u) << "the revoked token stays, marked";
    // The stored value is sha256_hex of the issued secret. revoked_at is set only on the
    // collaborator's row, which stays in the table.
    EXPECT_EQ(rows[0], (std::vector<std::string>{owner["id"], sha256_hex(owner["token"].get<std::string>()), "0"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{collaborator.id, sha256_hex(collaborator.token), "1"}));
    // The WAL file may be absent, for example after a checkpoint. When present it must meet the
    // same mode, and neither file may contain any secret's raw text, including the client token
    // from the environment.
    for (const char* file : {"quillion-server.db", "quillion-server.db-wal"}) {
        if (!std::filesystem::exists(data_dir() / file)) continue;
        EXPECT_EQ(mode_of(data_dir() / file), 0600u) << file;
        auto bytes = read_text(data_dir() / file);
        EXPECT_EQ(bytes.find(owner["token"].get<std::string>()), std::string::npos) << file;
        EXPECT_EQ(bytes.find(collaborator.token), std::string::npos) << file;
        EXPECT_EQ(bytes.find(kClientToken), std::string::npos) << file;
    }

    // A restart keeps the owner token and the revocation.
    ASSERT_EQ(server->stop(), std::optional<int>(0));
    server = start();
    ASSERT_TRUE(server);
    auto owner_after = server->client().Get("/workspaces", bearer(owner["token"]));
    ASSERT_TRUE(owner_after);
    EXPECT_EQ(owner_after->status, 200);
    auto revoked_after = server->client().Get("/workspaces", bearer(collaborator.token));
    ASSERT_TRUE(revoked_after);
    EXPECT_EQ(revoked_after->status, 401);

    // Another server sharing the folder (another workspace's tokens) does not honour them.
    server.reset();
    // This server is started with a different client and host token. The owner token the first
    // server issued must get 401 here.
    auto other = start({}, {{"QUILLION_TOKEN", "other-client-token-1-0123456789abcdef"},
                            {"QUILLION_HOST_TOKEN", "other-host-token-1-0123456789abcdef"}});
    ASSERT_TRUE(other);
    auto foreign = other->client().Get("/workspaces", bearer(owner["token"]));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 401);
}

TEST_F(ServerProgramTest, CorsAnswersOnlyTheGivenOrigins) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* origin;
        const char* allowed;  // Access-Control-Allow-Origin expected, "" for none
        int preflight_status;
    };
    const Case cases[] = {
        {"any origin", {"--cors", "*"}, "http://page.example", "*", 204},
        {"the named origin",
         {"--cors", "http://app.example, http://b.example"},
         "http://b.example",
         "http://b.example",
         204},
        {"another origin", {"--cors", "http://app.example"}, "http://evil.example", "", 403},
        {"no --cors", {}, "http://app.example", "", 403},
    };
    for (const auto& c : cases) {
        auto server = start(c.args);
        ASSERT_TRUE(server) << c.name;
        auto client = server->client();
        // The preflight carries no Authorization header, so a 204 shows OPTIONS is answered before
        // the token check.
        auto pre = client.Options("/tokens", {{"Origin", c.origin},
                                              {"Access-Control-Request-Method", "POST"},
                                              {"Access-Control-Request-Headers", "authorization, content-type"}});
        ASSERT_TRUE(pre) << c.name;
        EXPECT_EQ(pre->status, c.preflight_status) << c.name << ": preflight needs no token";
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), c.allowed) << c.name;
        if (c.preflight_status == 204) {
            // On an accepted preflight the requested headers are echoed back as allowed.
            EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Headers"), "authorization, content-type") << c.name;
        }
        // Each header set is taken by value, so adding Origin changes only this copy. Without a
        // token the answer is 401, yet it carries the same Allow-Origin as a 200.
        for (auto headers : {bearer(kClientToken), httplib::Headers{}}) {
            headers.emplace("Origin", c.origin);
            auto answer = client.Get("/workspaces", headers);
            ASSERT_TRUE(answer) << c.name;
            EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), c.allowed)
                << c.name << ", status " << answer->status << ": a refusal is readable by an allowed page too";
        }
    }
}

}  // namespace
}  // namespace lanterna::testing
