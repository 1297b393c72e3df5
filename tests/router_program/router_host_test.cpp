// The router answers to its loopback names only: its open health (which names the engine and the workspace) is
// closed to a page on a rebound DNS name. Platform callbacks, which may come through a tunnel under its public
// name, are left to their own signature checks.
#include <gtest/gtest.h>

#include "router_program/router_fixture.h"

namespace lanterna {
namespace {

class RouterHostTest : public testing::TempEnvTest {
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
    testing::FakeEngine engine;
};

TEST_F(RouterHostTest, ForeignHostNamesGetNothingButCallbacksReachTheirChecks) {
    testing::RouterProcess router(root / "ws", engine.url());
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
        if (c.status == 421) EXPECT_EQ(parse_json(answer.body)->value("code", ""), "host_not_allowed");
    }
}

}  // namespace
}  // namespace lanterna
