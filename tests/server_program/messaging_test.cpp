// The messaging bridge behind /workspace/{id}/zudivodu-rozaza and the platforms' callbacks, against a stand-in
// router that records what reaches it: the router's credentials replace the caller's, paths, queries and bodies
// pass as sent, the router's answers come back as they are, and 503 when there is no router to ask.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/http_client.h"
#include "server_program/server_program.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

// Fields hold what one request brought to the fake router. query is rebuilt from the parsed
// parameters. Headers that are absent come out empty.
struct RouterRequest {
    std::string method, path, query, body, authorization, content_type, signature;
};

// Records every request it receives and answers {"ok":true,"items":[]} with 200, except for the
// identity "nobody", which answers 404. It serves on its own thread from a loopback port chosen at
// bind time.
class FakeRouter {
public:
    FakeRouter() {
        // One handler is registered for all five methods with the pattern ".*", so any path
        // reaches it.
        auto record = [this](const httplib::Request& req, httplib::Response& res) {
            RouterRequest seen{req.method,
                               req.path,
                               "",
                               req.body,
                               req.get_header_value("Authorization"),
                               req.get_header_value("Content-Type"),
                               req.get_header_value("X-Lark-Signature")};
            // Parameters are joined as k=v with & in the order the container yields them, with
            // their values already decoded. So "identityId=bot%201" is recorded as "bot 1".
            for (const auto& [k, v] : req.params) seen.query += (seen.query.empty() ? "" : "&") + k + "=" + v;
            {
                // The handler runs on the server's threads while the test calls seen(), so both
                // take the mutex.
                std::lock_guard lock(mutex_);
                seen_.push_back(seen);
            }
            // The only error answer, so a test can check that the router's own 404 body comes back
            // unchanged.
            if (req.path == "/identities/feishu/nobody") {
                res.status = 404;
                res.set_content(R"({"code":"not_found","message":"no identity nobody"})", "application/json");
                return;
            }
            res.set_content(R"({"ok":true,"items":[]})", "application/json");
        };
        server_.Get(".*", record);
        server_.Post(".*", record);
        server_.Delete(".*", record);
        server_.Patch(".*", record);
        server_.Put(".*", record);
        // The port is chosen when bind_to_any_port returns, so port() holds the real number as
        // soon as the constructor finishes.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop() must come first: it makes listen_after_bind return, without which join() would wait
    // forever.
    ~FakeRouter() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, so callers can read it while requests keep arriving.
    std::vector<RouterRequest> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RouterRequest> seen_;
};

// A loopback port nobody listens on: bound for a moment to learn a free number, then closed.
int closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // sin_port stays 0, so bind lets the system pick a free port, and getsockname reads that
    // number back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

class MessagingTest : public ServerProgramTest {
protected:
    void SetUp() override {
        ServerProgramTest::SetUp();
        workspace = root / "chat";
        std::filesystem::create_directories(workspace);
        id = local_workspace_id(normalize_local_path(workspace.string()));
    }
    // The engine user and password are always set. The router's health port is set only when one
    // is given, and extra variables come after these two.
    std::unique_ptr<RunningServer> start_with_router(std::optional<int> port, std::vector<EnvChange> extra = {}) {
        std::vector<EnvChange> env = {{"QUILLION_OPENCODE_USERNAME", "engine-user"},
                                      {"QUILLION_OPENCODE_PASSWORD", "engine-pass"}};
        if (port) env.push_back({"OPENCODE_ROUTER_HEALTH_PORT", std::to_string(*port)});
        env.insert(env.end(), extra.begin(), extra.end());
        return start({"--workspace", workspace.string()}, token_env(env));
    }
    std::filesystem::path workspace;
    std::string id;
};

TEST_F(MessagingTest, CallsReachTheRouterWithItsCredentialsAndItsAnswersComeBack) {
    FakeRouter router;
    auto server = start_with_router(router.port());
    ASSERT_TRUE(server);
    // The Basic value built from the engine credentials is what the router must receive in place
    // of the caller's bearer token.
    std::string engine_basic = basic_auth_value("engine-user", "engine-pass");
    std::string base = "/workspace/" + id + "/zudivodu-rozaza";
    struct Case {
        const char* method;
        std::string path;
        std::string body;
        int status;
        std::string router_path;
        std::string router_query;
    };
    // The router sees the path without the "/workspace/{id}/zudivodu-rozaza" or
    // "/w/{id}/zudivodu-rozaza" prefix, the query decoded, and the body as sent.
    const Case cases[] = {
        {"GET", base + "/health", "", 200, "/health", ""},
        {"GET", base + "/bindings?channel=feishu&identityId=bot%201", "", 200, "/bindings",
         "channel=feishu&identityId=bot 1"},
        {"POST", base + "/send", R"({"channel":"feishu","text":"hi"})", 200, "/send", ""},
        {"POST", base + "/identities/wechat/login/wait", R"({"sessionKey":"k","timeoutMs":1000})", 200,
         "/identities/wechat/login/wait", ""},
        {"DELETE", base + "/identities/dingtalk/bot-7", "", 200, "/identities/dingtalk/bot-7", ""},
        {"GET", base + "/identities/feishu/nobody", "", 404, "/identities/feishu/nobody", ""},
        {"GET", "/w/" + id + "/zudivodu-rozaza/identities/feishu", "", 200, "/identities/feishu", ""},
    };
    auto client = server->client();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Counting before each call lets the case demand exactly one new request at the router.
        std::size_t before = router.seen().size();
        auto headers = bearer(kClientToken);
        std::string method = c.method;
        // Any method other than GET and POST is sent as DELETE.
        auto got = method == "GET"    ? client.Get(c.path.c_str(), headers)
                   : method == "POST" ? client.Post(c.path.c_str(), headers, c.body, "application/json")
                                      : client.Delete(c.path.c_str(), headers);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status) << got->body;
        if (c.status == 404) {
            EXPECT_EQ(body_json(got)["code"], "not_found") << "the router's own answer";
        }
        auto seen = router.seen();
        ASSERT_EQ(seen.size(), before + 1);
        const auto& last = seen.back();
        EXPECT_EQ(last.method, c.method);
        EXPECT_EQ(last.path, c.router_path);
        EXPECT_EQ(last.query, c.router_query);
        EXPECT_EQ(last.body, c.body);
        EXPECT_EQ(last.authorization, engine_basic) << "the caller's token never reaches the router";
        // Content-Type is checked only for cases that send a body.
        if (!c.body.empty()) {
            EXPECT_EQ(last.content_type, "application/json");
        }
    }
    // The same path with no Authorization header.
    auto refused = client.Get((base + "/health").c_str());
    EXPECT_EQ(refused->status, 401) << "the bridge needs this server's token";
}

TEST_F(MessagingTest, TheRoutersOwnTokenWinsOverTheEngineCredentials) {
    FakeRouter router;
    // With ZUDIVODU_ROZAZA_TOKEN set, the router receives that value as a bearer token instead of
    // the engine's Basic credentials.
    auto server = start_with_router(router.port(), {{"ZUDIVODU_ROZAZA_TOKEN", "router-secret"}});
    ASSERT_TRUE(server);
    auto got = server->client().Get(("/workspace/" + id + "/zudivodu-rozaza/bindings").c_str(), bearer(kClientToken));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    ASSERT_EQ(router.seen().size(), 1u);
    EXPECT_EQ(router.seen()[0].authorization, "Bearer router-secret");
}

TEST_F(MessagingTest, WithoutARouterTheBridgeIsUnavailable) {
    // No router port set at all, and a port where nothing listens: both must answer 503 with a
    // non-empty message.
    for (std::optional<int> port : {std::optional<int>(), std::optional<int>(closed_port())}) {
        SCOPED_TRACE(port ? "nobody listens" : "no port");
        auto server = start_with_router(port);
        ASSERT_TRUE(server);
        auto got = server->client().Get(("/workspace/" + id + "/zudivodu-rozaza/health").c_str(), bearer(kClientToken));
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 503);
        EXPECT_EQ(body_json(got)["code"], "messaging_unavailable");
        EXPECT_FALSE(body_json(got)["message"].get<std::string>().empty());
    }
}

TEST_F(MessagingTest, PlatformCallbacksPassWithoutATokenAndWithoutCredentials) {
    FakeRouter router;
    auto server = start_with_router(router.port());
    ASSERT_TRUE(server);
    auto client = server->client();
    // These callback requests carry a signature header and a cookie but no Authorization.
    httplib::Headers signed_headers = {{"X-Lark-Signature", "sig-1"}, {"Cookie", "session=1"}};
    auto got = client.Post("/webhooks/feishu/bot-1", signed_headers, R"({"challenge":"c"})", "application/json");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200) << got->body;
    // The /w/{id} form of a callback path, sent with no headers at all.
    auto mounted = client.Post(("/w/" + id + "/webhooks/dingtalk/bot-2").c_str(), "{}", "application/json");
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->status, 200) << mounted->body;
    auto seen = router.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/webhooks/feishu/bot-1");
    EXPECT_EQ(seen[0].body, R"({"challenge":"c"})");
    EXPECT_EQ(seen[0].signature, "sig-1") << "the platform's signature reaches the router";
    EXPECT_EQ(seen[0].authorization, "") << "callbacks carry no credentials of ours";
    EXPECT_EQ(seen[1].path, "/webhooks/dingtalk/bot-2");

    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // GET on a callback path and platforms without callbacks fall back to the token rule and give
    // 401. A path with an extra segment, or with no identity, gives 404.
    const Case refused[] = {
        {"POST", "/webhooks/telegram/bot-1", 401},  // not a platform with callbacks: the usual token rule
        {"GET", "/webhooks/feishu/bot-1", 401},
        {"POST", "/webhooks/feishu/bot-1/extra", 404},
        {"POST", "/webhooks/feishu/", 404},
    };
    for (const auto& c : refused) {
        auto answer =
            std::string(c.method) == "GET" ? client.Get(c.path) : client.Post(c.path, "{}", "application/json");
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, c.status) << c.method << " " << c.path << ": " << answer->body;
    }
    // The count stays at two, so none of the refused requests was forwarded.
    EXPECT_EQ(router.seen().size(), 2u) << "refused callbacks never reach the router";
}

}  // namespace
}  // namespace lanterna::testing
