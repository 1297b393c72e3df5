#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/text.h"
#include "router_program/router_fixture.h"

namespace lanterna {
namespace {

using testing::FakeEngine;
using testing::RouterProcess;
using testing::run_router;

class RouterProgramTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        set_env("ZUDIVODU_ROZAZA_CONFIG", std::nullopt);
        set_env("ZUDIVODU_ROZAZA_TOKEN", std::nullopt);
        set_env("OPENCODE_SERVER_USERNAME", std::nullopt);
        set_env("OPENCODE_SERVER_PASSWORD", std::nullopt);
        std::filesystem::create_directories(root / "ws");
        engine.start();
    }
    std::filesystem::path config_file() const { return root / "xdg-config" / "zudivodu-rozaza" / "config.json"; }
    FakeEngine engine;
};

TEST_F(RouterProgramTest, MalformedCommandLinesPrintUsageAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<Case> cases = {
        {{}, "missing command"},
        {{"launch"}, "unknown command launch"},
        {{"serve"}, "missing argument"},
        {{"serve", "/a", "/b"}, "unexpected argument /b"},
        {{"serve", "/a", "--opencode-url"}, "--opencode-url needs a value"},
        {{"serve", "/a", "--port", "1"}, "unknown option --port"},
        {{"status", "--yaml"}, "unknown option --yaml"},
        {{"config"}, "missing argument"},
        {{"config", "set", "healthPort"}, "config set needs KEY and VALUE"},
        {{"config", "unset", "x"}, "unknown config command unset"},
    };
    for (const auto& c : cases) {
        auto run = run_router(c.args);
        EXPECT_EQ(run.status, 2) << fmt::format("{}", fmt::join(c.args, " "));
        EXPECT_TRUE(starts_with(run.err, "zudivodu-rozaza: " + c.error + "\n\nusage:")) << run.err;
        EXPECT_EQ(run.out, "");
    }
    auto bad_port = run_router({"serve", (root / "ws").string()}, {{"OPENCODE_ROUTER_HEALTH_PORT", "70000"}});
    EXPECT_EQ(bad_port.status, 2);
    EXPECT_NE(bad_port.err.find("invalid OPENCODE_ROUTER_HEALTH_PORT: \"70000\""), std::string::npos);
    for (const std::string& token : {std::string("x"), std::string(31, 't')}) {
        auto short_token = run_router({"serve", (root / "ws").string()},
                                      {{"OPENCODE_ROUTER_HEALTH_PORT", "1"}, {"ZUDIVODU_ROZAZA_TOKEN", token}});
        EXPECT_EQ(short_token.status, 2) << token;
        EXPECT_TRUE(starts_with(short_token.err,
                                "zudivodu-rozaza: ZUDIVODU_ROZAZA_TOKEN must be at least 32 characters long\n"))
            << short_token.err;
    }
    auto missing = run_router({"serve", (root / "nowhere").string()}, {{"OPENCODE_ROUTER_HEALTH_PORT", "1"}});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("does not exist"), std::string::npos) << missing.err;
}

TEST_F(RouterProgramTest, VersionStatusAndConfigSet) {
    auto version = run_router({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(trim(version.out), LANTERNA_VERSION);

    ASSERT_EQ(run_router({"config", "set", "opencode.url", "http://127.0.0.1:4096/"}).status, 0);
    ASSERT_EQ(run_router({"config", "set", "healthPort", "4555"}).status, 0);
    auto status = run_router({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    auto j = Json::parse(status.out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"config", "healthPort", "telegram", "slack", "opencode", "feishu",
                                              "dingtalk", "wechat", "bindings", "settings"}));
    EXPECT_EQ(j["config"], config_file().string());
    EXPECT_EQ(j["healthPort"], 4555);
    EXPECT_EQ(j["telegram"], Json::array());
    EXPECT_EQ(j["opencode"]["url"], "http://127.0.0.1:4096") << "trailing slash dropped";

    struct Refusal {
        std::vector<std::string> args;
        std::string error;
    };
    std::vector<Refusal> refusals = {
        {{"config", "set", "telegram.token", "x"}, "unknown key \"telegram.token\""},
        {{"config", "set", "healthPort", "0"}, "invalid value for healthPort: \"0\" is not a port number"},
        {{"config", "set", "wechat.baseUrl", "ftp://x"}, "invalid value for wechat.baseUrl: \"ftp://x\""},
        {{"config", "set", "engine.promptTimeoutMs", "0"},
         "invalid value for engine.promptTimeoutMs: \"0\" is not a positive"},
    };
    for (const auto& r : refusals) {
        auto run = run_router(r.args);
        EXPECT_EQ(run.status, 1) << r.args[2];
        EXPECT_TRUE(starts_with(run.err, "zudivodu-rozaza: " + r.error)) << run.err;
    }
    EXPECT_EQ(Json::parse(run_router({"status", "--json"}).out)["healthPort"], 4555) << "refusals change nothing";

    ASSERT_EQ(run_router({"config", "set", "healthPort", ""}).status, 0) << "an empty value removes a setting";
    EXPECT_TRUE(Json::parse(run_router({"status", "--json"}).out)["healthPort"].is_null());

    testing::write_text(config_file(), "{ broken");
    auto damaged = run_router({"config", "set", "healthPort", "5000"});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_NE(damaged.err.find("Failed to parse"), std::string::npos) << damaged.err;
    EXPECT_EQ(testing::read_text(config_file()), "{ broken") << "a damaged file is never overwritten";
    EXPECT_EQ(run_router({"status", "--json"}).status, 1);
}

TEST_F(RouterProgramTest, TakenPortIsReportedInTheManagersWords) {
    httplib::Server squatter;
    int port = squatter.bind_to_any_port("127.0.0.1");
    auto run = run_router({"serve", (root / "ws").string()}, {{"OPENCODE_ROUTER_HEALTH_PORT", std::to_string(port)}});
    EXPECT_NE(run.status, 0);
    EXPECT_NE(to_lower_ascii(run.err).find("address already in use"), std::string::npos) << run.err;
}

TEST_F(RouterProgramTest, HealthShapeAndCleanStop) {
    RouterProcess router(root / "ws", engine.url());
    ASSERT_TRUE(router.healthy());
    auto health = router.json("GET", "/health");
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["opencode"]["url"], engine.url());
    EXPECT_EQ(health["opencode"]["directory"], (root / "ws").string());
    for (const char* channel : {"feishu", "dingtalk", "wechat"}) {
        const auto& c = health["channels"][channel];
        EXPECT_EQ(c["identities"], 0) << channel;
        EXPECT_EQ(c["errors"], 0) << channel;
        EXPECT_TRUE(c["lastError"].is_null()) << channel;
    }
    EXPECT_EQ(health["activity"]["inbound"], 0);
    auto status = Json::parse(run_router({"status", "--json"}).out);
    EXPECT_EQ(status["healthPort"], router.port) << "a running router leaves its port and engine for status";
    EXPECT_EQ(status["opencode"]["directory"], (root / "ws").string());

    ASSERT_TRUE(router.process.child.kill(std::chrono::milliseconds(5000)).ok());
    std::optional<int> code;
    while (auto event = router.process.events.next_for(std::chrono::seconds(5)))
        if (event->kind == ProcessEventKind::Terminated) code = event->exit_code;
    EXPECT_EQ(code, 0) << "SIGTERM ends the router with status 0";
}

TEST_F(RouterProgramTest, IdentitiesAreSavedMaskedAndPrivate) {
    RouterProcess router(root / "ws", engine.url());
    auto saved = router.json("POST", "/identities/feishu",
                             Json{{"appId", "cli_1"},
                                  {"appSecret", "s3cret-feishu"},
                                  {"dmPolicy", "allowlist"},
                                  {"allowFrom", {"ou_a", " ", "ou_b"}},
                                  {"verificationToken", "vt-1"}});
    EXPECT_EQ(saved["ok"], true);
    EXPECT_EQ(saved["item"]["id"], "default");
    EXPECT_EQ(saved["item"]["appSecret"], "********");
    EXPECT_EQ(saved["item"]["allowFrom"], Json({"ou_a", "ou_b"}));
    EXPECT_EQ(saved["item"]["running"], true);

    // The form sends the mask back: the stored secret stays.
    router.json("POST", "/identities/feishu",
                Json{{"id", "default"}, {"appId", "cli_1"}, {"appSecret", "********"}, {"enabled", false}});
    router.json("POST", "/identities/dingtalk",
                Json{{"id", "ops"}, {"clientId", "ding1"}, {"clientSecret", "s3cret-ding"}, {"cardDegradeMs", 500}});

    auto feishu = router.json("GET", "/identities/feishu");
    ASSERT_EQ(feishu["items"].size(), 1u);
    EXPECT_EQ(feishu["items"][0]["enabled"], false);
    EXPECT_EQ(feishu["items"][0]["running"], false);
    EXPECT_EQ(router.json("GET", "/identities/dingtalk")["items"][0]["id"], "ops");

    auto file = testing::read_text(config_file());
    EXPECT_NE(file.find("s3cret-feishu"), std::string::npos) << "the file keeps the secret itself";
    struct stat info {};
    ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
    auto status = run_router({"status", "--json"});
    auto api = router.call("GET", "/identities/dingtalk").body;
    for (const std::string& shown : {status.out, api}) {
        EXPECT_EQ(shown.find("s3cret"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("vt-1"), std::string::npos) << shown;
    }

    struct Refusal {
        std::string path;
        Json body;
        int status;
        std::string message;
    };
    std::vector<Refusal> refusals = {
        {"/identities/dingtalk", Json{{"clientId", "x"}}, 400, "`clientSecret` is required"},
        {"/identities/feishu", Json{{"appId", 5}, {"appSecret", "s"}}, 400, "`appId` must be a string"},
        {"/identities/feishu", Json{{"appId", "a"}, {"appSecret", "s"}, {"dmPolicy", "everyone"}}, 400,
         "`dmPolicy` must be \"open\", \"allowlist\" or \"disabled\", not \"everyone\""},
        {"/identities/feishu", Json{{"id", "../x"}, {"appId", "a"}, {"appSecret", "s"}}, 400, "`id` may hold only"},
        {"/identities/wechat", Json{{"id", "w"}, {"enabled", false}}, 404, "no wechat identity \"w\""},
        {"/identities/slack", Json::object(), 404, "unknown channel \"slack\""},
        {"/bindings", Json{{"channel", "feishu"}}, 400, "`peerId` is required"},
        {"/bindings", Json{{"channel", "line"}, {"peerId", "p"}}, 400, "unknown channel \"line\""},
        {"/bindings", Json{{"channel", "feishu"}, {"peerId", "p"}, {"directory", "rel/dir"}}, 400,
         "`directory` must be an absolute path"},
        {"/send", Json{{"channel", "feishu"}}, 400, "`text` is required"},
        {"/send", Json{{"channel", "wechat"}, {"text", "hi"}}, 400, "no enabled wechat identity is configured"},
    };
    for (const auto& r : refusals) {
        auto answer = router.call("POST", r.path, r.body);
        EXPECT_EQ(answer.status, r.status) << r.path << " " << r.body.dump() << ": " << answer.body;
        auto body = Json::parse(answer.body);
        EXPECT_TRUE(body.contains("code")) << answer.body;
        EXPECT_TRUE(starts_with(body.value("message", ""), r.message)) << answer.body;
    }
    for (const std::string& text : {std::string("not json"), std::string("[1]"), std::string("")}) {
        HttpRequest request;
        request.method = "POST";
        request.url = router.url("/bindings");
        request.body = text;
        auto answer = http_send(request);
        ASSERT_TRUE(answer.ok());
        EXPECT_EQ(answer->status, 400) << text;
        EXPECT_EQ(Json::parse(answer->body)["code"], "invalid_request");
    }

    auto bound =
        router.json("POST", "/bindings", Json{{"channel", "dingtalk"}, {"identityId", "ops"}, {"peerId", "u1"}});
    EXPECT_EQ(bound["item"]["directory"], (root / "ws").string()) << "the workspace folder by default";
    EXPECT_EQ(router.json("GET", "/bindings?channel=dingtalk&identityId=ops")["items"].size(), 1u);
    EXPECT_EQ(router.json("GET", "/bindings?channel=feishu")["items"].size(), 0u);

    EXPECT_EQ(router.json("DELETE", "/identities/dingtalk/ops")["deleted"], "ops");
    EXPECT_EQ(router.json("GET", "/bindings")["items"].size(), 0u) << "bindings of a deleted identity go with it";
    router.json("DELETE", "/identities/dingtalk/ops", std::nullopt, 404);
}

TEST_F(RouterProgramTest, ChangesFromAnotherProcessAreNeitherLostNorOverwritten) {
    testing::write_text(config_file(), R"({"settings": {"healthPort": 1234}})");
    ::chmod(config_file().c_str(), 0644);
    RouterProcess router(root / "ws", engine.url());
    ASSERT_EQ(run_router({"config", "set", "dingtalk.baseUrl", "http://127.0.0.1:9"}).status, 0);
    router.json("POST", "/identities/dingtalk", Json{{"clientId", "c"}, {"clientSecret", "s"}});
    ASSERT_EQ(run_router({"config", "set", "engine.promptTimeoutMs", "5000"}).status, 0);
    EXPECT_EQ(router.json("GET", "/identities/dingtalk")["items"].size(), 1u) << "the router reads the file anew";
    auto status = Json::parse(run_router({"status", "--json"}).out);
    EXPECT_EQ(status["settings"]["dingtalk.baseUrl"], "http://127.0.0.1:9");
    EXPECT_EQ(status["settings"]["engine.promptTimeoutMs"], 5000);
    EXPECT_EQ(status["dingtalk"].size(), 1u);
    EXPECT_EQ(status["healthPort"], router.port) << "serve recorded its own port over the old one";
    struct stat info {};
    ASSERT_EQ(::stat(config_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600) << "an older, wider file is narrowed on its first write";
}

TEST_F(RouterProgramTest, ApiNeedsTheEngineCredentialsOrTheTokenWhenSet) {
    RouterProcess router(root / "ws", engine.url(),
                         {{"OPENCODE_SERVER_USERNAME", "opencode"},
                          {"OPENCODE_SERVER_PASSWORD", "pw"},
                          {"ZUDIVODU_ROZAZA_TOKEN", "tok-0123456789abcdef0123456789abcdef"}});
    EXPECT_EQ(router.call("GET", "/health").status, 200) << "health stays open for the manager";
    EXPECT_EQ(router.call("GET", "/identities/feishu").status, 401);
    EXPECT_EQ(router.call("GET", "/identities/feishu", {}, {{"Authorization", "Bearer nope"}}).status, 401);
    EXPECT_EQ(
        router.call("GET", "/identities/feishu", {}, {{"Authorization", "Bearer tok-0123456789abcdef0123456789abcdef"}})
            .status,
        200);
    EXPECT_EQ(
        router.call("GET", "/identities/feishu", {}, {{"Authorization", basic_auth_value("opencode", "pw")}}).status,
        200);
    EXPECT_EQ(router.call("POST", "/webhooks/feishu/none", Json::object()).status, 404)
        << "callbacks pass to their own signature checks";
}

// The open health names the engine and the workspace: a page on a rebound DNS name gets nothing. Platform
// callbacks, which may come through a tunnel under its public name, are left to their own signature checks.
TEST_F(RouterProgramTest, ForeignHostNamesGetNothingButCallbacksReachTheirChecks) {
    RouterProcess router(root / "ws", engine.url());
    ASSERT_TRUE(router.healthy());
    std::string port = std::to_string(router.port);
    struct Case {
        const char* method;
        const char* path;
        std::string host;
        long status;
    };
    const Case cases[] = {
        {"GET", "/health", "127.0.0.1:" + port, 200},
        {"GET", "/health", "localhost:" + port, 200},
        {"GET", "/health", "rebind.evil.example:" + port, 421},
        {"GET", "/bindings", "rebind.evil.example", 421},
        {"POST", "/send", "rebind.evil.example", 421},
        // An unknown identity: the callback's own answer, not the Host refusal.
        {"POST", "/webhooks/feishu/nobody", "tunnel.example", 404},
    };
    for (const auto& c : cases) {
        auto answer = router.call(c.method, c.path,
                                  c.method == std::string("POST") ? std::optional(Json::object()) : std::nullopt,
                                  {{"Host", c.host}});
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " as " << c.host << ": " << answer.body;
        if (c.status == 421) {
            EXPECT_EQ(parse_json(answer.body)->value("code", ""), "host_not_allowed");
        }
    }
}

}  // namespace
}  // namespace lanterna
