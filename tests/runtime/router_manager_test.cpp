/*
 * Exercises OpenCodeRouterManager and the router program helpers against both the scripted router
 * and the installed real one. Starting spawns `serve` with the workspace, a trimmed engine URL and
 * the credentials, and passes the health port through the environment. Startup port clashes are
 * retried on fresh ports up to five attempts, while other startup exits end at once. A crash after
 * start is restarted on the same health port. Status, config and info run the program directly and
 * report its failures as text.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "opencode_router/opencode_router_manager.h"
#include "opencode_router/opencode_router_program.h"
#include "paths/paths.h"
#include "platform/network.h"
#include "runtime/sidecar_test_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::kFakeRouter;
using testing::read_fake_log;
using testing::wait_until;
using testing::write_fake_sidecar;

// Every case starts with the scripted router installed under the root and an empty ws folder to
// serve.
class RouterTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        write_fake_sidecar(root, "zudivodu-rozaza", kFakeRouter);
        std::filesystem::create_directories(root / "ws");
    }
    // The engine URL has spaces on both sides so that trimming is visible. Leaving port empty lets
    // the manager choose it, and only then are clashes retried.
    OpenCodeRouterStart request(std::optional<std::uint16_t> port = std::nullopt) {
        return {(root / "ws").string(), std::string(" http://127.0.0.1:4096 "), std::string("u"), std::string("p"),
                port};
    }
};

TEST_F(RouterTest, StartServesHealthAndPassesSettings) {
    OpenCodeRouterManager manager;
    auto info = manager.start(request());
    ASSERT_TRUE(info.ok()) << info.error();
    auto j = to_json(*info);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // to_json writes the keys in this fixed order, which the exact dumps elsewhere rely on.
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "version", "workspacePath", "opencodeUrl", "healthPort", "pid",
                                              "lastStdout", "lastStderr"}));
    EXPECT_EQ(j["running"], true);
    ASSERT_TRUE(info->health_port);
    auto runs = read_fake_log(log_path());
    ASSERT_EQ(runs.size(), 1u);
    // The URL arrives trimmed and follows the workspace path as --opencode-url.
    EXPECT_EQ(runs[0]["argv"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"serve", (root / "ws").string(), "--opencode-url", "http://127.0.0.1:4096"}));
    EXPECT_EQ(runs[0]["cwd"], (root / "ws").string());
    // The chosen health port reaches the program through OPENCODE_ROUTER_HEALTH_PORT, and the
    // password through OPENCODE_SERVER_PASSWORD.
    EXPECT_EQ(runs[0]["env"]["OPENCODE_ROUTER_HEALTH_PORT"], std::to_string(*info->health_port));
    EXPECT_EQ(runs[0]["env"]["OPENCODE_SERVER_PASSWORD"], "p");
    manager.stop();
    auto after = to_json(manager.snapshot());
    EXPECT_EQ(
        after.dump(),
        R"({"running":false,"version":null,"workspacePath":null,"opencodeUrl":null,"healthPort":null,"pid":null,"lastStdout":null,"lastStderr":null})");
}

// The real program: what the manager hands it is what it serves with.
TEST_F(RouterTest, RealRouterServesWithTheWorkspaceUrlAndCredentials) {
    testing::install_real_sidecar(root, "zudivodu-rozaza");
    OpenCodeRouterManager manager;
    auto info = manager.start(request());
    ASSERT_TRUE(info.ok()) << info.error();
    ASSERT_TRUE(info->health_port);
    auto health = router_health(*info->health_port);
    ASSERT_TRUE(health) << "healthy once started";
    EXPECT_EQ((*health)["ok"], true);
    EXPECT_EQ((*health)["opencode"]["url"], "http://127.0.0.1:4096") << "the URL arrives trimmed";
    EXPECT_EQ((*health)["opencode"]["directory"], (root / "ws").string());
    // Calls one API route of the router on its health port, with or without an Authorization
    // header, and returns the HTTP status.
    auto api = [&](std::optional<std::string> auth) {
        HttpRequest call = json_get(fmt::format("http://127.0.0.1:{}/identities/feishu", *info->health_port));
        if (auth) call.headers.emplace_back("Authorization", *auth);
        return http_send(call)->status;
    };
    EXPECT_EQ(api(std::nullopt), 401) << "the engine credentials guard the router's API";
    EXPECT_EQ(api(basic_auth_value("u", "p")), 200);
    manager.stop();
    // wait_until keeps retrying until the health check fails, since the program may take a moment
    // to exit.
    EXPECT_TRUE(wait_until([&] { return !router_health(*info->health_port); })) << "stop ends the program";
}

TEST_F(RouterTest, PortClashesAreRetriedOnFreshPorts) {
    // FAKE_CLASHES 2 makes two runs fail with a port clash. Each retry picks a new port, so three
    // runs are logged.
    set_env("FAKE_CLASHES", "2");
    OpenCodeRouterManager manager;
    auto info = manager.start(request());
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(read_fake_log(log_path()).size(), 3u) << "the third attempt succeeds";
    manager.stop();
}

TEST_F(RouterTest, FiveClashesEndWithTheAttemptsMessage) {
    // Nine clashes exceed the five-attempt limit, so the error names the attempt count and the
    // last startup message.
    set_env("FAKE_CLASHES", "9");
    OpenCodeRouterManager manager;
    auto info = manager.start(request());
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(starts_with(
        info.error(),
        "Failed to start OpenCodeRouter after 5 attempts: OpenCodeRouter exited during startup (code 1).\n\nstderr:\nError: listen EADDRINUSE"))
        << info.error();
}

TEST_F(RouterTest, GivenHealthPortIsOneAttemptWithTheRouterOwnText) {
    testing::install_real_sidecar(root, "zudivodu-rozaza");
    // A server bound to a free port holds it, so asking for that port makes the real router fail
    // to listen.
    httplib::Server squatter;
    int taken = squatter.bind_to_any_port("127.0.0.1");
    ASSERT_GT(taken, 0);
    OpenCodeRouterManager manager;
    auto info = manager.start(request(static_cast<std::uint16_t>(taken)));
    ASSERT_FALSE(info.ok());
    // A given port gets a single attempt, so the message has no attempts prefix and is the
    // router's own exit text.
    EXPECT_EQ(
        info.error(),
        fmt::format("OpenCodeRouter exited during startup (code 1).\n\nstderr:\nzudivodu-rozaza: listen EADDRINUSE: "
                    "address already in use 127.0.0.1:{}",
                    taken));
}

TEST_F(RouterTest, OtherStartupExitIsNotRetried) {
    // An early exit that is not a port clash ends after one attempt. Its message lists stdout and
    // then stderr.
    set_env("FAKE_MODE", "exit-early");
    OpenCodeRouterManager manager;
    auto info = manager.start(request());
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error(),
              "Failed to start OpenCodeRouter after 1 attempts: OpenCodeRouter exited during startup (code 4)."
              "\n\nstdout:\nbooting\n\nstderr:\nfatal: no config");
}

TEST_F(RouterTest, MissingProgramFailsEveryAttempt) {
    // With the program removed, each attempt fails to spawn and all five attempts are used.
    std::filesystem::remove(root / "build" / "sidecars" / "zudivodu-rozaza");
    OpenCodeRouterManager manager;
    auto info = manager.start(request());
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(
        starts_with(info.error(), "Failed to start OpenCodeRouter after 5 attempts: Failed to start opencodeRouter: "))
        << info.error();
}

TEST_F(RouterTest, CrashRestartsOnTheSameHealthPort) {
    OpenCodeRouterManager manager;
    std::mutex m;
    std::vector<std::int64_t> delays;
    RestartTuning tuning;
    // on_restart_scheduled may be called from another thread, so the delays are guarded by the
    // mutex. With time_scale 0.05 the restart is expected within wait_until, while the reported
    // delay stays the unscaled 1000 ms.
    tuning.time_scale = 0.05;
    tuning.on_restart_scheduled = [&](std::chrono::milliseconds d) {
        std::lock_guard lock(m);
        delays.push_back(d.count());
    };
    manager.set_tuning(tuning);
    set_env("FAKE_MODE", "crash-after");
    set_env("FAKE_DELAY", "0.3");
    auto info = manager.start(request());
    ASSERT_TRUE(info.ok()) << info.error();
    // Switched after start so that the restarted run reads ok and does not crash again.
    set_env("FAKE_MODE", "ok");
    ASSERT_TRUE(wait_until([&] { return read_fake_log(log_path()).size() >= 2u; }));
    ASSERT_TRUE(wait_until([&] { return manager.snapshot().running; }));
    auto runs = read_fake_log(log_path());
    // The restart reuses the first run's health port rather than picking a new one.
    EXPECT_EQ(runs[1]["env"]["OPENCODE_ROUTER_HEALTH_PORT"], runs[0]["env"]["OPENCODE_ROUTER_HEALTH_PORT"]);
    EXPECT_EQ(manager.health_port(), info->health_port);
    std::lock_guard lock(m);
    EXPECT_EQ(delays, (std::vector<std::int64_t>{1000}));
    manager.stop();
}

TEST_F(RouterTest, StatusAndConfigRunsOfTheRealProgram) {
    testing::install_real_sidecar(root, "zudivodu-rozaza");
    OpenCodeRouterManager manager;
    // Config changes go through the real program, and a successful set answers null.
    auto set = opencode_router_config_set("healthPort", "4555");
    ASSERT_TRUE(set.ok()) << set.error();
    EXPECT_TRUE(set->is_null());
    ASSERT_TRUE(opencode_router_config_set("opencode.url", "http://127.0.0.1:9/").ok());
    auto status = opencode_router_status(manager);
    ASSERT_TRUE(status.ok()) << status.error();
    auto config = (root / "xdg-config" / "zudivodu-rozaza" / "config.json").string();
    // Status of a stopped router comes from the program's config file under the xdg-config folder,
    // and the URL has lost its trailing slash.
    EXPECT_EQ(
        status->dump(),
        R"({"running":false,"config":")" + config +
            R"(","healthPort":4555,"telegram":{"items":[]},"slack":{"items":[]},"opencode":{"url":"http://127.0.0.1:9"}})");
    auto refused = opencode_router_config_set("bad", "x");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(starts_with(refused.error(), "Failed to set config: zudivodu-rozaza: unknown key \"bad\""))
        << refused.error();
}

// Failures the real program does not produce on demand.
TEST_F(RouterTest, StatusFailuresOfTheProgram) {
    OpenCodeRouterManager manager;
    set_env("FAKE_MODE", "status-fails");
    // A failing status run gives its stderr after the prefix, newline included. Output that cannot
    // be parsed gives a parse error instead.
    EXPECT_EQ(opencode_router_status(manager).error(), "Failed to get status: router status broke\n");
    set_env("FAKE_MODE", "status-garbage");
    EXPECT_TRUE(starts_with(opencode_router_status(manager).error(), "Failed to parse get status: "));
}

TEST_F(RouterTest, InfoFillsVersionAndUrlsFromTheProgram) {
    testing::install_real_sidecar(root, "zudivodu-rozaza");
    ASSERT_TRUE(opencode_router_config_set("opencode.url", "http://127.0.0.1:9/").ok());
    ASSERT_TRUE(opencode_router_config_set("opencode.directory", "/work/dir").ok());
    auto version = run_router_program({"--version"});
    ASSERT_TRUE(version.ok());
    ASSERT_FALSE(trim(version->stdout_text).empty());
    OpenCodeRouterManager manager;
    // The router is not running, yet info fills version, URL and workspace from the program, and
    // the manager keeps the version in its snapshot.
    auto info = opencode_router_info(manager);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ((*info)["version"], trim(version->stdout_text));
    EXPECT_EQ((*info)["opencodeUrl"], "http://127.0.0.1:9");
    EXPECT_EQ((*info)["workspacePath"], "/work/dir");
    EXPECT_EQ(manager.snapshot().version, trim(version->stdout_text)) << "the version is kept";
}

TEST(RouterProgramTest, StartupExitMessages) {
    // A missing exit code prints as -1, blank output sections are left out, and stderr is trimmed.
    EXPECT_EQ(router_startup_exit_message(std::nullopt, "  ", ""), "OpenCodeRouter exited during startup (code -1).");
    EXPECT_EQ(router_startup_exit_message(2, "", " oops \n"),
              "OpenCodeRouter exited during startup (code 2).\n\nstderr:\noops");
    EXPECT_TRUE(is_port_clash("Port is in use"));
    EXPECT_TRUE(is_port_clash("listen EADDRINUSE"));
    EXPECT_FALSE(is_port_clash("permission denied"));
    // router_serve_args drops a blank URL instead of passing it as --opencode-url.
    EXPECT_EQ(router_serve_args("/w", std::string("  ")), (std::vector<std::string>{"serve", "/w"}))
        << "a blank URL adds no --opencode-url";
}

}  // namespace
}  // namespace lanterna

namespace lanterna {
namespace {

TEST_F(RouterTest, RouterWithoutHealthOrExitIsKeptAfterFiveSeconds) {
    // silent mode neither answers health nor exits, yet start still returns running from a single
    // attempt.
    set_env("FAKE_MODE", "silent");
    OpenCodeRouterManager manager;
    auto info = manager.start(request());
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_TRUE(info->running);
    EXPECT_EQ(read_fake_log(log_path()).size(), 1u) << "one attempt, counted as started";
    manager.stop();
}

}  // namespace
}  // namespace lanterna
