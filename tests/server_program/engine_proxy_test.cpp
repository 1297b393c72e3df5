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

class EngineProxyTest : public ServerProgramTest {
protected:
    void SetUp() override {
        ServerProgramTest::SetUp();
        workspace = root / "my project";
        std::filesystem::create_directories(workspace);
        id = local_workspace_id(normalize_local_path(workspace.string()));
    }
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
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        seen += client.read_all(50ms);
    return seen.find(needle) != std::string::npos;
}

TEST_F(EngineProxyTest, ForwardsWithTheEnginesCredentialsAndTheWorkspacesFolder) {
    FakeEngine engine;
    auto server = start_with_engine(engine.base_url());
    ASSERT_TRUE(server);
    std::string encoded_dir = percent_encode(workspace.string());
    ASSERT_NE(encoded_dir.find("my%20project"), std::string::npos);

    struct Case {
        const char* name;
        const char* method;
        std::string path;
        httplib::Headers headers;
        std::string body;
        std::string target;              // what the engine sees
        std::string opencode_directory;  // its x-opencode-directory header ("" for none)
    };
    auto auth = bearer(kClientToken);
    const Case cases[] = {
        {"workspace mount pins the folder", "GET", "/w/" + id + "/opencode/session?limit=5&directory=%2Fetc", auth, "",
         "/session?limit=5&directory=" + encoded_dir, encoded_dir},
        {"top level passes the caller's query", "GET", "/opencode/session?directory=%2Fsrv", auth, "",
         "/session?directory=%2Fsrv", ""},
        {"escapes reach the engine as sent", "GET", "/opencode/file/a%2Fb%20c", auth, "", "/file/a%2Fb%20c", ""},
        {"body and method", "POST", "/w/" + id + "/opencode/session", auth, R"({"title":"t"})",
         "/session?directory=" + encoded_dir, encoded_dir},
        {"patch", "PATCH", "/opencode/session/s1", host_header(kHostToken), R"({"x":1})", "/session/s1", ""},
        {"delete", "DELETE", "/opencode/session/s1", auth, "", "/session/s1", ""},
        {"the mount's root", "GET", "/opencode", auth, "", "/", ""},
    };
    auto client = server->client();
    for (const auto& c : cases) {
        auto headers = c.headers;
        headers.emplace("Cookie", "session=abc");
        headers.emplace("Connection", "keep-alive, X-Private-Hop");
        headers.emplace("X-Private-Hop", "secret");
        headers.emplace("X-Opencode-Directory", "/etc");
        headers.emplace("X-Caller", "kept");
        std::string method = c.method;
        auto answer = method == "GET"     ? client.Get(c.path.c_str(), headers)
                      : method == "POST"  ? client.Post(c.path.c_str(), headers, c.body, "application/json")
                      : method == "PATCH" ? client.Patch(c.path.c_str(), headers, c.body, "application/json")
                                          : client.Delete(c.path.c_str(), headers);
        ASSERT_TRUE(answer) << c.name;
        ASSERT_EQ(answer->status, 200) << c.name << ": " << answer->body;
        EXPECT_EQ(answer->get_header_value("X-Engine"), "yes") << c.name;
        EXPECT_FALSE(answer->has_header("WWW-Authenticate")) << c.name << ": no browser sign-in prompt";
        EXPECT_FALSE(answer->has_header("Access-Control-Allow-Origin")) << c.name << ": the engine's CORS stays there";

        auto seen = engine.requests().back();
        EXPECT_EQ(seen.method, c.method) << c.name;
        EXPECT_EQ(seen.target, c.target) << c.name;
        EXPECT_EQ(seen.body, c.body) << c.name;
        EXPECT_EQ(seen.header("authorization"), basic_auth_value("engine-user", "engine-pass")) << c.name;
        EXPECT_FALSE(seen.has("x-quillion-host-token")) << c.name;
        EXPECT_FALSE(seen.has("cookie")) << c.name;
        EXPECT_FALSE(seen.has("x-private-hop")) << c.name << ": named in Connection";
        EXPECT_EQ(seen.header("x-caller"), "kept") << c.name;
        EXPECT_EQ(seen.header("x-opencode-directory"), c.opencode_directory.empty() ? "/etc" : c.opencode_directory)
            << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(seen.header("content-type"), "application/json") << c.name;
        } else if (method != "GET") {
            EXPECT_FALSE(seen.has("content-type")) << c.name << ": no form type made up for an empty body";
        }
        EXPECT_FALSE(seen.has("expect")) << c.name;
    }
    auto teapot = client.Get("/opencode/status/418", auth);
    ASSERT_TRUE(teapot);
    EXPECT_EQ(teapot->status, 418) << "the engine's status passes through";
}

TEST_F(EngineProxyTest, EventsArriveOneByOneAndALeavingCallerClosesTheEngineConnection) {
    FakeEngine engine;
    auto server = start_with_engine(engine.base_url());
    ASSERT_TRUE(server);
    RawClient client(server->port);
    ASSERT_TRUE(client.send("GET /w/" + id + "/opencode/event HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                            kClientToken + "\r\nAccept: text/event-stream\r\n\r\n"));
    std::string seen;
    ASSERT_TRUE(read_until(client, seen, "\r\n\r\n")) << "the head comes before any event: " << seen;
    auto head = seen.substr(0, seen.find("\r\n\r\n"));
    EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    EXPECT_EQ(head.find("X-Hop"), std::string::npos) << "dropped with the engine's Connection header: " << head;
    EXPECT_EQ(head.find("Keep-Alive"), std::string::npos) << head;
    for (int i = 1; i <= 3; ++i) {
        engine.release();
        std::string event = "data: event-" + std::to_string(i) + "\n\n";
        EXPECT_TRUE(read_until(client, seen, event)) << "event " << i << " arrives while the engine holds the rest";
        EXPECT_EQ(seen.find("event-" + std::to_string(i + 1)), std::string::npos);
    }
    ASSERT_EQ(engine.streams_open(), 1);
    EXPECT_EQ(engine.streams_closed(), 0);

    client.close();
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (engine.streams_closed() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine.streams_closed(), 1) << "the engine's connection ends with the caller's, with no event pending";

    // The same before the engine has answered at all.
    RawClient waiting(server->port);
    ASSERT_TRUE(waiting.send("POST /opencode/hang HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                             std::string(kClientToken) + "\r\nContent-Length: 2\r\n\r\n{}"));
    deadline = std::chrono::steady_clock::now() + 3s;
    while (engine.requests().back().target != "/hang" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(engine.requests().back().target, "/hang");
    waiting.close();
    while (engine.held_closed() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine.held_closed(), 1) << "a caller leaving before the answer ends the engine request";

    // A stop with a stream open ends it and the engine's side of it, and still exits cleanly.
    RawClient open_stream(server->port);
    ASSERT_TRUE(open_stream.send("GET /opencode/event HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                 std::string(kClientToken) + "\r\n\r\n"));
    std::string open_seen;
    ASSERT_TRUE(read_until(open_stream, open_seen, "\r\n\r\n"));
    EXPECT_EQ(server->stop(), std::optional<int>(0));
    deadline = std::chrono::steady_clock::now() + 3s;
    while (engine.streams_closed() < 2 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(engine.streams_closed(), 2);
}

TEST_F(EngineProxyTest, AnEngineThatIsMissingOrDownIsAClearError) {
    auto down = start_with_engine("http://127.0.0.1:1");
    ASSERT_TRUE(down);
    auto answer = down->client().Get("/opencode/session", bearer(kClientToken));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 502);
    EXPECT_EQ(body_json(answer)["code"], "engine_unreachable");
    EXPECT_TRUE(starts_with(body_json(answer)["message"].get<std::string>(), "the engine did not answer: "))
        << answer->body;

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
    auto issue = [&](const char* scope) {
        auto made = client.Post("/tokens", host_header(kHostToken), std::string(R"({"scope":")") + scope + "\"}",
                                "application/json");
        EXPECT_TRUE(made && made->status == 201);
        return made ? body_json(made)["token"].get<std::string>() : std::string();
    };
    std::string owner = issue("owner"), collaborator = issue("collaborator");
    const std::string reply = "/w/" + id + "/opencode/permission/per_1/reply";
    const std::string legacy = "/opencode/session/ses_1/permissions/per_1";
    struct Case {
        const char* name;
        std::string path;
        httplib::Headers headers;
        int status;
    };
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

    auto automatic = start_with_engine(engine.base_url());
    ASSERT_TRUE(automatic);
    auto answer = automatic->client().Post(reply.c_str(), bearer(kClientToken), "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << "with automatic approval any token may answer";
}

}  // namespace
}  // namespace lanterna::testing
