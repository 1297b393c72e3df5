// Once end to end with the real engine behind the server: a caller that holds only the client token creates a
// session through the workspace's mount and sees it on the engine's event stream. Needs LANTERNA_TEST_ENGINE
// (scripts/install-test-engine.sh).
#include <gtest/gtest.h>

#include "common/engine.h"
#include "core/crypto.h"
#include "core/text.h"
#include "engine/engine_launch.h"
#include "paths/paths.h"
#include "server_program/server_program.h"
#include "support/raw_client.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

using namespace std::chrono_literals;

// Fixture that puts a real engine process behind the server under test; SetUp fills engine_bin and
// the test body fills engine, and TearDown stops whatever engine the test spawned.
class RealEngineTest : public ServerProgramTest {
protected:
    void SetUp() override {
        // Runs before the base SetUp, so if the engine requirement stops the test here the base
        // fixture was never set up; TearDown's empty check on engine_bin matches that.
        LANTERNA_REQUIRE_TEST_ENGINE(engine_bin);
        ServerProgramTest::SetUp();
    }
    void TearDown() override {
        // With no engine binary, SetUp went no further than the requirement check, so neither the
        // engine nor the base fixture needs undoing.
        if (engine_bin.empty()) return;
        // Kills only a child that was actually spawned; the result is ignored because the engine
        // may already have exited, and a failed assertion in the body must not leave it running.
        if (engine.child.valid()) (void)engine.child.kill();
        ServerProgramTest::TearDown();
    }
    std::string engine_bin;
    SpawnedProcess engine;
};

// Reads in 100 ms slices into seen until needle appears or limit passes, and reports whether it
// was found. Because seen keeps everything read so far, a later call can look for a second needle
// in text that already arrived. The deadline is checked only between reads, so the wait can run
// one read past limit.
bool read_until(RawClient& client, std::string& seen, const std::string& needle, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline)
        seen += client.read_all(100ms);
    return seen.find(needle) != std::string::npos;
}

TEST_F(RealEngineTest, ClientTokenAloneCreatesASessionAndSeesItOnTheEventStream) {
    auto workspace = root / "project";
    std::filesystem::create_directories(workspace);
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EngineServe launch;
    launch.program = engine_bin;
    launch.port = *port;
    launch.workdir = workspace.string();
    launch.username = "opencode";
    launch.password = random_hex(64);
    auto spawned = spawn_process(engine_serve_options(launch));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    engine = std::move(*spawned);
    sidecar::EngineEndpoint endpoint{"http://127.0.0.1:" + std::to_string(*port), launch.username, launch.password};
    auto healthy = sidecar::wait_engine_healthy(endpoint, 120s);  // the first start migrates its database
    ASSERT_TRUE(healthy.ok()) << healthy.error();

    // The server learns the engine's address and credentials only through its own arguments and
    // environment; the caller below never gets them.
    auto server = start({"--workspace", workspace.string(), "--opencode-base-url", endpoint.base_url,
                         "--opencode-directory", workspace.string()},
                        token_env({{"QUILLION_OPENCODE_USERNAME", *launch.username},
                                   {"QUILLION_OPENCODE_PASSWORD", *launch.password}}));
    ASSERT_TRUE(server);
    // Builds the mount path from the workspace id the same way, so the test reaches the engine
    // through the workspace's route rather than directly.
    std::string id = local_workspace_id(normalize_local_path(workspace.string()));
    std::string mount = "/w/" + id + "/opencode";

    RawClient events(server->port);
    // A hand-built event-stream request, so the response can be read as it arrives, carrying only
    // the client token as a bearer.
    ASSERT_TRUE(events.send("GET " + mount + "/event HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n" +
                            "Authorization: Bearer " + kClientToken + "\r\n\r\n"));
    std::string stream;
    ASSERT_TRUE(read_until(events, stream, "server.connected", 20s)) << stream;
    EXPECT_NE(stream.find("HTTP/1.1 200"), std::string::npos) << stream;

    auto created = server->client().Post((mount + "/session").c_str(), bearer(kClientToken), "{}", "application/json");
    ASSERT_TRUE(created);
    ASSERT_EQ(created->status, 200) << created->body;
    auto session = body_json(created);
    ASSERT_TRUE(session["id"].is_string()) << created->body;
    EXPECT_EQ(session["directory"], workspace.string()) << "the mount chose the engine's folder";
    // Reuses the same stream buffer, so the session id counts whether it arrived before or after
    // the create call returned.
    EXPECT_TRUE(read_until(events, stream, session["id"].get<std::string>(), 20s))
        << "the new session reaches the event stream: " << stream;

    // The engine's own credentials never leave the server: without them the engine refuses.
    httplib::Client engine_client("127.0.0.1", *port);
    // The client token on its own goes straight to the engine's port; a 401 shows the engine needs
    // its own credentials, which only the server holds.
    auto refused = engine_client.Get("/session", bearer(kClientToken));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
}

}  // namespace
}  // namespace lanterna::testing
