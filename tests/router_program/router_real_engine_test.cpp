// The router in front of the real engine, whose model is a scripted OpenAI-compatible server on loopback. Needs
// LANTERNA_TEST_ENGINE (scripts/install-test-engine.sh).
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/engine.h"
#include "engine/engine_launch.h"
#include "router_program/router_fixture.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

// One streamed chat completion that says `text`.
std::string completion_stream(const std::string& text) {
    // Builds one server-sent-events frame, "data: <json>" plus a blank line, holding a single
    // choice. A null finish_reason marks a mid-stream chunk.
    auto chunk = [](const Json& delta, const Json& finish) {
        Json choice = {{"index", 0}, {"delta", delta}, {"finish_reason", finish}};
        Json body = {{"id", "c1"},
                     {"object", "chat.completion.chunk"},
                     {"created", 1},
                     {"model", "m1"},
                     {"choices", Json::array({choice})}};
        return "data: " + to_compact_json(body) + "\n\n";
    };
    // The stream sends the text as one assistant delta, then an empty delta finishing with "stop",
    // then the [DONE] line that ends the stream.
    return chunk(Json{{"role", "assistant"}, {"content", text}}, nullptr) + chunk(Json::object(), "stop") +
           "data: [DONE]\n\n";
}

class RouterRealEngineTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        LANTERNA_REQUIRE_TEST_ENGINE(engine_bin);
        TempEnvTest::SetUp();
        // Unsets both variables, so the test does not run with whatever values the surrounding
        // environment has for them.
        for (const char* name : {"ZUDIVODU_ROZAZA_CONFIG", "ZUDIVODU_ROZAZA_TOKEN"}) set_env(name, std::nullopt);
    }
    void TearDown() override {
        // An empty engine_bin means SetUp never reached TempEnvTest::SetUp, so the base teardown
        // is skipped to match.
        if (engine_bin.empty()) return;
        if (engine.child.valid()) {
            (void)engine.child.kill(2000ms);
            // Drains the process events until none arrives within 5s, so the engine's exit is
            // collected before the temp environment goes away.
            while (engine.events.next_for(5s)) {
            }
        }
        TempEnvTest::TearDown();
    }
    std::string engine_bin;
    SpawnedProcess engine;
};

TEST_F(RouterRealEngineTest, FeishuMessageIsAnsweredByTheEngine) {
    testing::LocalServer model;
    model.on("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(completion_stream("pong from the scripted model"), "text/event-stream");
    });
    model.start();
    auto ws = root / "ws";
    // Points the engine at the scripted loopback server. The model key m1 matches the "mock/m1"
    // chosen just below.
    Json provider = {{"npm", "@ai-sdk/openai-compatible"},
                     {"name", "Mock"},
                     {"options", {{"baseURL", model.url() + "/v1"}, {"apiKey", "x"}}},
                     {"models", {{"m1", {{"name", "Mock 1"}}}}}};
    testing::write_text(
        ws / "opencode.json",
        to_pretty_json(Json{{"provider", {{"mock", provider}}}, {"model", "mock/m1"}, {"small_model", "mock/m1"}}));

    // A port chosen up front lets the endpoint URL be built before the engine is started on that
    // port.
    auto port = platform::system_assigned_port("127.0.0.1");
    ASSERT_TRUE(port.ok());
    EngineServe launch;
    launch.program = engine_bin;
    launch.port = *port;
    launch.workdir = ws.string();
    launch.username = "opencode";
    launch.password = "engine-pw";
    auto spawned = spawn_process(engine_serve_options(launch));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    engine = *spawned;
    // The router receives the same credentials through its environment, and the test sends them as
    // Basic auth when saving the identity.
    sidecar::EngineEndpoint endpoint{"http://127.0.0.1:" + std::to_string(*port), launch.username, launch.password};
    auto healthy = sidecar::wait_engine_healthy(endpoint, 90s);
    ASSERT_TRUE(healthy.ok()) << healthy.error();

    testing::FakeFeishu feishu;
    feishu.start();
    testing::RouterProcess router(
        ws, endpoint.base_url, {{"OPENCODE_SERVER_USERNAME", "opencode"}, {"OPENCODE_SERVER_PASSWORD", "engine-pw"}});
    std::vector<HttpHeader> auth = {{"Authorization", basic_auth_value("opencode", "engine-pw")}};
    auto saved = router.call(
        "POST", "/identities/feishu",
        Json{{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}, {"baseUrl", feishu.url()}}, auth);
    ASSERT_EQ(saved.status, 200) << saved.body;
    // The webhook's token "vt" matches the identity saved above, so the identity must be saved
    // first.
    ASSERT_EQ(router.call("POST", "/webhooks/feishu/default", testing::feishu_event("vt", "om_1", "ping")).status, 200);

    // The reply runs router, engine, scripted model, then back to the fake Feishu, so the wait is
    // long.
    auto sent = feishu.wait_for("/open-apis/im/v1/messages", 1, 120s);
    ASSERT_EQ(sent.size(), 1u) << "no answer reached Feishu";
    // The body's content field is itself a JSON string, so it is parsed twice to reach text.
    auto text = Json::parse(Json::parse(sent[0].body)["content"].get<std::string>())["text"].get<std::string>();
    EXPECT_EQ(text, "pong from the scripted model");
    EXPECT_EQ(Json::parse(sent[0].body)["receive_id"], "ou_alice");
}

}  // namespace
}  // namespace lanterna
