// The engine behind /opencode and /w/{id}/opencode, against a fake engine: the engine's credentials replace the
// caller's, a workspace mount pins the engine's folder, hop-by-hop headers stop at the proxy, server-sent events
// arrive one by one while the engine still holds the rest, and a caller that leaves closes the engine's
// connection at once.
#include <gtest/gtest.h>

#include <thread>

#include "common/engine.h"
#include "core/encoding.h"
#include "core/http_client.h"
#include "core/text.h"
#include "server_program/fake_engine.h"
#include "server_program/server_program.h"
#include "support/raw_client.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

using namespace std::chrono_literals;

// Fixture: the workspace folder name contains a space, so the encoded folder that the proxy pins
// differs from the raw path and shows %20.
class EngineProxyTest : public ServerProgramTest {
protected:
    void SetUp() override {
        ServerProgramTest::SetUp();
        workspace = root / "my project";
        std::filesystem::create_directories(workspace);
        // The id is computed from the normalized path, so the /w/{id}/opencode targets built by
        // the tests name the same workspace that is passed with --workspace.
        id = local_workspace_id(normalize_local_path(workspace.string()));
    }
    // Serves the one workspace with the engine at engine_url plus a trailing slash, and puts the
    // engine's username and password in the environment; the tests then expect exactly these as
    // Basic credentials on every forwarded request.
    std::unique_ptr<RunningServer> start_with_engine(const std::string& engine_url) {
        return start(
            {"--workspace", workspace.string(), "--opencode-base-url", engine_url + "/"},
            token_env({{"QUILLION_OPENCODE_USERNAME", "engine-user"}, {"QUILLION_OPENCODE_PASSWORD", "engine-pass"}}));
    }
    std::filesystem::path workspace;
    std::string id;
};

// Reads until `needle` arrives or `limit` passes; everything read goes into `seen`.
bool read_until(RawClient& client, std::string& seen, const std::string& needle,
                std::chrono::milliseconds limit = 3000ms) {
    // The loop ends at whichever comes first, the needle or the deadline; each read waits at most
    // 50ms, so the deadline is overshot by at most one read.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        seen += client.read_all(50ms);
    // The search runs again rather than reusing the loop condition, so a match made by the last
    // read before the deadline still counts.
    return seen.find(needle) != std::string::npos;
}

// Each case sends caller headers that must not reach the engine (the cookie and a header named in
// Connection) next to ones that must, then compares the engine's last recorded request with the
// expected target and headers.
TEST_F(EngineProxyTest, ForwardsWithTheEnginesCredentialsAndTheWorkspacesFolder) {
    FakeEngine engine;
    auto server = start_with_engine(engine.base_url());
    ASSERT_TRUE(server);
    std::string encoded_dir = percent_encode(workspace.string());
    // Makes sure the space is really escaped, so every pinned directory below checks the encoded
    // form.
    ASSERT_NE(encoded_dir.find("my%20project"), std::string::npos);

    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::string target;  // what the engine sees
    };
    auto auth = bearer(kClientToken);
    // The proxy is expected to append this one directory query: in the first case the caller's
    // directory=%2Fetc is replaced, and in the second the caller's own directory is dropped and
    // added again, so only one copy reaches the engine.
    std::string pinned = "directory=" + encoded_dir;
    // The third case expects a lower-case %3a to reach the engine as %3A while %20 stays escaped;
    // the PATCH case signs in with the host-token header instead of a bearer token; the last
    // expects the bare mount to become the engine's root "/".
    const Case cases[] = {
        {"workspace mount pins the folder", "GET", "/w/" + id + "/opencode/session?limit=5&directory=%2Fetc", auth, "",
         "/session?limit=5&" + pinned},
        {"top level pins the served folder", "GET", "/opencode/session?directory=" + encoded_dir, auth, "",
         "/session?" + pinned},
        {"escapes reach the engine in one spelling", "GET", "/opencode/file/a%20b%3ac", auth, "",
         "/file/a%20b%3Ac?" + pinned},
        {"body and method", "POST", "/w/" + id + "/opencode/session", auth, R"({"title":"t"})", "/session?" + pinned},
        {"patch", "PATCH", "/opencode/session/s1", host_header(kHostToken), R"({"x":1})", "/session/s1?" + pinned},
        {"delete", "DELETE", "/opencode/session/s1", auth, "", "/session/s1?" + pinned},
        {"the mount's root", "GET", "/opencode", auth, "", "/?" + pinned},
    };
    auto client = server->client();
    for (const auto& c : cases) {
        auto headers = c.headers;
        // X-Opencode-Directory is sent as the raw path and must reach the engine encoded; X-Caller
        // is an ordinary header that must pass unchanged.
        headers.emplace("Cookie", "session=abc");
        headers.emplace("Connection", "keep-alive, X-Private-Hop");
        headers.emplace("X-Private-Hop", "secret");
        headers.emplace("X-Opencode-Directory", workspace.string());
        headers.emplace("X-Caller", "kept");
        std::string method = c.method;
        // Methods other than GET, POST and PATCH go out as DELETE, which covers the one remaining
        // case.
        auto answer = method == "GET"     ? client.Get(c.path.c_str(), headers)
                      : method == "POST"  ? client.Post(c.path.c_str(), headers, c.body, "application/json")
                      : method == "PATCH" ? client.Patch(c.path.c_str(), headers, c.body, "application/json")
                                          : client.Delete(c.path.c_str(), headers);
        ASSERT_TRUE(answer) << c.name;
        ASSERT_EQ(answer->status, 200) << c.name << ": " << answer->body;
        EXPECT_EQ(answer->get_header_value("X-Engine"), "yes") << c.name;
        // FakeEngine puts both of these headers on every echo answer, so their absence here shows
        // that the proxy removed them.
        EXPECT_FALSE(answer->has_header("WWW-Authenticate")) << c.name << ": no browser sign-in prompt";
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin")) << c.name << ": the engine's CORS stays there";

        // Each case waits for its own answer before the next one is sent, so back() is the request
        // that this case produced.
        auto seen = engine.requests().back();
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(seen.target, c.target) << c.name;
        EXPECT_EQ(seen.body, c.body) << c.name;
        // Whatever the caller signed in with, Authorization must be replaced by Basic credentials
        // built from the configured engine user and password.
        EXPECT_EQ(seen.header("authorization"), basic_auth_value("engine-user", "engine-pass")) << c.name;
        EXPECT_FALSE(seen.has("x-quillion-host-token")) << c.name;
        EXPECT_FALSE(seen.has("cookie")) << c.name;
        EXPECT_FALSE(seen.has("x-private-hop")) << c.name << ": named in Connection";
        EXPECT_EQ(seen.header("x-caller"), "kept") << c.name;
        EXPECT_EQ(seen.header("x-opencode-directory"), encoded_dir) << c.name;
        // DELETE is the only case other than GET with an empty body, and it must reach the engine
        // with no Content-Type at all.
        if (!c.body.empty()) {
            EXPECT_EQ(seen.header("content-type"), "application/json") << c.name;
        } else if (method != "GET") {
            EXPECT_FALSE(seen.has("content-type")) << c.name << ": no form type made up for an empty body";
        }
        EXPECT_FALSE(seen.has("expect")) << c.name;
    }
    // FakeEngine answers 418 for this target; the proxy must pass that status on instead of
    // mapping it to another one.
    auto teapot = client.Get("/opencode/status/418", auth);
    ASSERT_TRUE(teapot);
    EXPECT_EQ(teapot->status, 418) << "the engine's status passes through";
}

TEST_F(EngineProxyTest, EventsArriveOneByOneAndALeavingCallerClosesTheEngineConnection) {
    FakeEngine engine;
    auto server = start_with_engine(engine.base_url());
    ASSERT_TRUE(server);
    // RawClient lets the test read the stream piece by piece, which an httplib client that waits
    // for the whole answer would not allow.
    RawClient client(server->port);
    ASSERT_TRUE(client.send("GET /w/" + id + "/opencode/event HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            kClientToken + "\r\nAccept: text/event-stream\r\n\r\n"));
    std::string seen;
    // release() has not been called yet, so the head must reach the caller before the engine has
    // sent any event.
    ASSERT_TRUE(read_until(client, seen, "\r\n\r\n")) << "the head comes before any event: " << seen;
    auto head = seen.substr(0, seen.find("\r\n\r\n"));
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    // The engine's head lists X-Hop in its Connection header and also sends Keep-Alive; both are
    // expected to stop at the proxy.
    EXPECT_EQ(head.find("X-Hop"), std::string::npos) << "dropped with the engine's Connection header: " << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
    // Each pass releases exactly one event and waits for it; event i arriving while event i+1 is
    // still held by the engine shows that chunks are forwarded as they come, not when the stream
    // ends.
    for (int i = 1; i <= 3; ++i) {
        engine.release();
        std::string event = "data: event-" + std::to_string(i) + "\n\n";
        EXPECT_TRUE(read_until(client, seen, event)) << "event " << i << " arrives while the engine holds the rest";
        EXPECT_EQ(seen.find("event-" + std::to_string(i + 1)), std::string::npos);
    }
    ASSERT_EQ(engine.streams_open(), 1);
    EXPECT_EQ(engine.streams_closed(), 0);

    // Closing the caller must make the proxy close its own connection to the engine; FakeEngine
    // counts that within about 20ms of noticing it.
    client.close();
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (engine.streams_closed() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine.streams_closed(), 1) << "the engine's connection ends with the caller's, with no event pending";

    // The same before the engine has answered at all.
    RawClient waiting(server->port);
    // FakeEngine never answers /hang, so this caller leaves while the proxy is still waiting for
    // the engine's head.
    ASSERT_TRUE(waiting.send("POST /opencode/hang HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             std::string(kClientToken) + "\r\nContent-Length: 2\r\n\r\n{}"));
    deadline = std::chrono::steady_clock::now() + 3s;
    // The event request came first, so requests() is never empty and back() is valid; the query is
    // cut off because the proxy appends the directory.
    auto engine_path = [&] {
        auto target = engine.requests().back().target;
        return target.substr(0, target.find('?'));
    };
    while (engine_path() != "/hang" && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // Waiting until /hang has reached the engine keeps the close below from racing ahead of the
    // forwarding.
    ASSERT_EQ(engine_path(), "/hang");
    waiting.close();
    while (engine.held_closed() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine.held_closed(), 1) << "a caller leaving before the answer ends the engine request";

    // A stop with a stream open ends it and the engine's side of it, and still exits cleanly.
    RawClient open_stream(server->port);
    ASSERT_TRUE(open_stream.send("GET /opencode/event HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                 std::string(kClientToken) + "\r\n\r\n"));
    std::string open_seen;
    // Waiting for the head makes sure the stream is open at both ends before the server is
    // stopped.
    ASSERT_TRUE(read_until(open_stream, open_seen, "\r\n\r\n"));
    EXPECT_EQ(server->stop(), std::optional<int>(0));
    deadline = std::chrono::steady_clock::now() + 3s;
    // The count reaches two only after the stop has closed the proxy's connection for this second
    // stream.
    while (engine.streams_closed() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine.streams_closed(), 2);
}

TEST_F(EngineProxyTest, AnEngineThatIsMissingOrDownIsAClearError) {
    // No FakeEngine stands behind this URL, so the forwarded request cannot be answered and the
    // proxy must report 502 engine_unreachable with a message of a fixed opening.
    auto down = start_with_engine("http://127.0.0.1:1");
    ASSERT_TRUE(down);
    auto answer = down->client().Get("/opencode/session", bearer(kClientToken));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(body_json(answer)["code"], "engine_unreachable");
    EXPECT_TRUE(starts_with(body_json(answer)["message"].get<std::string>(), "the engine did not answer: "))
        << answer->body;

    // Without --opencode-base-url no engine is configured, and the mounted route answers 503
    // engine_unavailable instead.
    auto none = start({"--workspace", workspace.string()});
    ASSERT_TRUE(none);
    answer = none->client().Get(("/w/" + id + "/opencode/session").c_str(), bearer(kClientToken));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(body_json(answer)["code"], "engine_unavailable");
}

TEST_F(EngineProxyTest, ManualApprovalLetsOnlyTheOwnerAnswerPermissionRequests) {
    FakeEngine engine;
    auto server =
        start({"--workspace", workspace.string(), "--opencode-base-url", engine.base_url(), "--approval", "manual"});
    ASSERT_TRUE(server);
    auto client = server->client();
    // Mints a token of the given scope through POST /tokens, signed in with the host token; on
    // failure it returns an empty token, so the cases that follow fail instead of crashing.
    auto issue = [&](const char* scope) {
        auto made = client.Post("/tokens", host_header(kHostToken), std::string(R"({"scope":")") + scope + "\"}",
                                "application/json");
        EXPECT_TRUE(made && made->status == 201);
        return made ? body_json(made)["token"].get<std::string>() : std::string();
    };
    std::string owner = issue("owner"), collaborator = issue("collaborator");
    // Permission answers have two routes, the mount's reply path and a top-level session path, and
    // the cases mix both so each one is checked.
    const std::string reply = "/w/" + id + "/opencode/permission/per_1/reply";
    const std::string legacy = "/opencode/session/ses_1/permissions/per_1";
    struct Case {
        const char* name;
        std::string path;
        httplib::Headers headers;
        int status;
    };
    // Under manual approval only the owner token and the host token may answer; the default client
    // token and a collaborator get 403 approval_forbidden.
    const Case cases[] = {
        {"owner token", reply, bearer(owner), 200},
        {"host token", legacy, host_header(kHostToken), 200},
        {"client token", reply, bearer(kClientToken), 403},
        {"collaborator", legacy, bearer(collaborator), 403},
    };
    for (const auto& c : cases) {
        auto answer = client.Post(c.path.c_str(), c.headers, R"({"reply":"once"})", "application/json");
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
        if (c.status == 403) {
            EXPECT_EQ(body_json(answer)["code"], "approval_forbidden") << c.name;
        }
    }
    auto other =
        client.Post(("/w/" + id + "/opencode/session").c_str(), bearer(collaborator), "{}", "application/json");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 200) << "everything else stays open to a collaborator";

    // A second server on the same engine with no --approval flag; there the default client token
    // may answer too.
    auto automatic = start_with_engine(engine.base_url());
    ASSERT_TRUE(automatic);
    auto answer = automatic->client().Post(reply.c_str(), bearer(kClientToken), "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << "with automatic approval any token may answer";
}

// One request sent byte for byte (no client tidies the target): the status and the body.
std::pair<int, std::string> raw_call(std::uint16_t port, const std::string& method, const std::string& target,
                                     const std::string& auth_line) {
    // The target is sent exactly as written, so escapes, dot segments and doubled slashes reach
    // the server untouched; Connection: close lets read_response take the whole answer.
    RawClient client(port);
    EXPECT_TRUE(client.send(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth_line +
                            "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"));
    auto answer = client.read_response();
    return {status_of(answer), body_of(answer)};
}

std::string issued_token(RunningServer& server, const char* scope) {
    auto made = server.client().Post("/tokens", host_header(kHostToken), std::string(R"({"scope":")") + scope + "\"}",
                                     "application/json");
    EXPECT_TRUE(made && made->status == 201);
    return made ? body_json(made)["token"].get<std::string>() : std::string();
}

// Every spelling below reaches a permission-answer path once it is decoded and normalized; guests
// must get 403 for each one, and the owner's request must reach the engine in the form that the
// decision was made on.
TEST_F(EngineProxyTest, ApprovalIsJudgedOnThePathTheEngineIsSent) {
    FakeEngine engine;
    auto server =
        start({"--workspace", workspace.string(), "--opencode-base-url", engine.base_url(), "--approval", "manual"});
    ASSERT_TRUE(server);
    std::string owner = "Authorization: Bearer " + issued_token(*server, "owner");
    std::string guests[] = {"Authorization: Bearer " + issued_token(*server, "collaborator"),
                            "Authorization: Bearer " + std::string(kClientToken)};
    std::string mount = "/w/" + id + "/opencode";
    struct Spelling {
        std::string target;
        std::string engine_path;  // what the owner's request reaches the engine as
    };
    // Escaped letters are decoded, doubled slashes and dot segments (literal or as %2E%2E) are
    // resolved, while a trailing slash and the letter case are kept; the guests still get 403 for
    // those, so the approval check ignores both.
    const Spelling spellings[] = {
        {"/opencode/permission/per_1/reply", "/permission/per_1/reply"},
        {"/opencode/%70ermission/per_1/reply", "/permission/per_1/reply"},
        {"/opencode/permission/per_1/%72%65%70%6C%79", "/permission/per_1/reply"},
        {"/opencode//permission//per_1/reply", "/permission/per_1/reply"},
        {"/opencode/./permission/per_1/./reply", "/permission/per_1/reply"},
        {"/opencode/session/../permission/per_1/reply", "/permission/per_1/reply"},
        {"/opencode/session/%2E%2E/permission/per_1/reply", "/permission/per_1/reply"},
        {"/opencode/permission/per_1/reply/", "/permission/per_1/reply/"},
        {"/opencode/Permission/per_1/REPLY", "/Permission/per_1/REPLY"},
        {mount + "/%73ession/ses_1/permissions/per_1", "/session/ses_1/permissions/per_1"},
        {mount + "/session/ses_1/x/../permissions/per_1", "/session/ses_1/permissions/per_1"},
    };
    for (const auto& s : spellings) {
        for (const auto& guest : guests) {
            auto [status, body] = raw_call(server->port, "POST", s.target, guest);
            EXPECT_EQ(status, 403) << s.target << ": " << body;
            EXPECT_NE(body.find("approval_forbidden"), std::string::npos) << s.target;
        }
        // Counted after the guests' calls, so the assertion below checks that the owner's one call
        // adds exactly one engine request.
        auto before = engine.requests().size();
        auto [status, body] = raw_call(server->port, "POST", s.target, owner);
        EXPECT_EQ(status, 200) << s.target << ": " << body;
        ASSERT_EQ(engine.requests().size(), before + 1) << s.target;
        // The query is cut off because the proxy appends the directory to every target.
        EXPECT_EQ(engine.requests().back().target.substr(0, engine.requests().back().target.find('?')), s.engine_path)
            << s.target << ": the engine gets the form the decision was made on";
    }

    // Spellings with no single meaning are refused for everybody, the owner included.
    const std::string unclear[] = {
        "/opencode/permission%2Fper_1/reply",
        "/opencode/permission/per_1%2freply",
        "/opencode/..%2Ftokens",
        "/opencode/../tokens",
        "/opencode/session/../../tokens",
        "/opencode/permission\\per_1\\reply",
        mount + "/%2E%2E/%2E%2E/workspaces",
        mount + "/session/%5C..%5Cpermission",
    };
    // These targets carry an encoded slash or a backslash inside a segment, or dot segments that
    // climb above the mount; each one must get 400 invalid_path even from the owner, and the
    // engine's count must stay the same.
    auto before = engine.requests().size();
    for (const auto& target : unclear) {
        auto [status, body] = raw_call(server->port, "POST", target, owner);
        EXPECT_EQ(status, 400) << target << ": " << body;
        EXPECT_NE(body.find("invalid_path"), std::string::npos) << target << ": " << body;
    }
    EXPECT_EQ(engine.requests().size(), before) << "nothing unclear reaches the engine";
}

// Checks both rules: every request is pinned to a served folder, and collaborators are refused
// files that hold engine configuration, credentials or environment values, while the owner is not.
TEST_F(EngineProxyTest, TheEngineStaysInTheServedFoldersAndKeepsItsSecretsFromCollaborators) {
    FakeEngine engine;
    auto server = start_with_engine(engine.base_url());
    ASSERT_TRUE(server);
    std::string collaborator = issued_token(*server, "collaborator");
    std::string owner = issued_token(*server, "owner");
    std::string outside = (root / "outside").string();
    std::filesystem::create_directories(outside);
    std::string pinned = percent_encode(workspace.string());
    std::string mount = "/w/" + id + "/opencode";
    std::string outside_q = percent_encode(outside);

    struct Case {
        const char* name;
        std::string target;
        std::string token;
        httplib::Headers extra;
        int status;
        std::string code;           // for refusals
        std::string engine_target;  // for answers: the target the engine saw
    };
    // At the top level an outside folder is refused wherever it is named, even under an escaped
    // key; at the mount the same escaped key is simply replaced by the pinned folder. A
    // collaborator is refused if any path parameter is refused, and the text search is refused
    // outright, while searching file names is allowed.
    const Case cases[] = {
        // The folder: every request works in a served workspace, whoever asks.
        {"top level, an outside folder",
         "/opencode/file/content?directory=" + outside_q + "&path=secret.txt",
         owner,
         {},
         403,
         "directory_forbidden",
         ""},
        {"top level, an outside folder in the header",
         "/opencode/session",
         kClientToken,
         {{"X-Opencode-Directory", percent_encode(outside)}},
         403,
         "directory_forbidden",
         ""},
        {"top level, an encoded key",
         "/opencode/session?%64irectory=" + outside_q,
         collaborator,
         {},
         403,
         "directory_forbidden",
         ""},
        {"top level, the workspace by another spelling",
         "/opencode/session?directory=" + percent_encode(workspace.string() + "/./"),
         collaborator,
         {},
         200,
         "",
         "/session?directory=" + pinned},
        {"top level, no folder named",
         "/opencode/session?limit=2",
         collaborator,
         {},
         200,
         "",
         "/session?limit=2&directory=" + pinned},
        {"mount, an encoded key",
         mount + "/session?%64irectory=" + outside_q,
         collaborator,
         {},
         200,
         "",
         "/session?directory=" + pinned},
        // Files: a collaborator reads the work, not the keys.
        {"collaborator, the engine's configuration",
         mount + "/file/content?path=opencode.json",
         collaborator,
         {},
         403,
         "forbidden",
         ""},
        {"collaborator, by another road",
         mount + "/file/content?path=src%2F..%2FOpenCode.jsonc",
         collaborator,
         {},
         403,
         "forbidden",
         ""},
        {"collaborator, an absolute path",
         mount + "/file/content?path=%2Fetc%2Fpasswd",
         collaborator,
         {},
         403,
         "forbidden",
         ""},
        {"collaborator, the home folder",
         mount + "/file/content?path=~%2F.local%2Fshare%2Fopencode%2Fauth.json",
         collaborator,
         {},
         403,
         "forbidden",
         ""},
        {"collaborator, an environment file",
         mount + "/file/content?path=app%2F.env.local",
         collaborator,
         {},
         403,
         "forbidden",
         ""},
        {"collaborator, a second path",
         mount + "/file/content?path=a.txt&path=opencode.json",
         collaborator,
         {},
         403,
         "forbidden",
         ""},
        {"collaborator, the text search", mount + "/find?pattern=apiKey", collaborator, {}, 403, "forbidden", ""},
        {"collaborator, an ordinary file",
         mount + "/file/content?path=src%2Fmain.c",
         collaborator,
         {},
         200,
         "",
         "/file/content?path=src%2Fmain.c&directory=" + pinned},
        {"collaborator, file names",
         mount + "/find/file?query=open",
         collaborator,
         {},
         200,
         "",
         "/find/file?query=open&directory=" + pinned},
        {"owner, the engine's configuration",
         mount + "/file/content?path=opencode.json",
         owner,
         {},
         200,
         "",
         "/file/content?path=opencode.json&directory=" + pinned},
    };
    // Refusals must never reach the engine; answers must reach it with exactly the expected
    // target, and with the pinned folder as the header even when the caller sent none.
    auto client = server->client();
    for (const auto& c : cases) {
        auto headers = c.extra;
        headers.emplace("Authorization", "Bearer " + c.token);
        auto before = engine.requests().size();
        auto answer = client.Get(c.target.c_str(), headers);
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->status, c.status) << c.name << ": " << answer->body;
        if (c.status != 200) {
            EXPECT_EQ(body_json(answer)["code"], c.code) << c.name;
            EXPECT_EQ(engine.requests().size(), before) << c.name << ": refused before the engine";
        } else {
            ASSERT_EQ(engine.requests().size(), before + 1) << c.name;
            EXPECT_EQ(engine.requests().back().target, c.engine_target) << c.name;
            EXPECT_EQ(engine.requests().back().header("x-opencode-directory"), pinned) << c.name;
        }
    }
}

}  // namespace
}  // namespace lanterna::testing
