// Lanterna starting the local account service: only for a loopback origin where nothing answers.
#include <gtest/gtest.h>

#include <thread>

#include "account/account_service.h"
#include "accounts_program/accounts_program.h"
#include "paths/paths.h"

namespace lanterna::testing {
namespace {

using namespace std::chrono_literals;

class AutoStart : public AccountsProgramTest {
protected:
    // Points the manager at the given origin and at the freshly built accounts binary.
    AccountServiceOptions options_for(const std::string& origin) {
        AccountServiceOptions options;
        options.origin = origin;
        options.program = program().string();
        return options;
    }
    // Probes every 50 ms, each probe waiting at most 300 ms, until the service answers or `limit`
    // passes.
    static bool answers_within(const std::string& origin, std::chrono::milliseconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (account_service_answers(origin, 300ms)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

TEST_F(AutoStart, LoopbackOrigins) {
    struct Case {
        const char* origin;
        // Only plain http on a loopback host with a port from 1 to 65535 and no path counts; a
        // missing port means 80, and a trailing slash is allowed.
        int port;  // -1: not a loopback origin
    } cases[] = {
        {"http://127.0.0.1:47600", 47600},    {"http://localhost:8080/", 8080},
        {"http://[::1]:9000", 9000},          {"http://127.0.0.1", 80},
        {"https://127.0.0.1:47600", -1},      {"http://accounts.example.com:47600", -1},
        {"http://127.0.0.1:0", -1},           {"http://127.0.0.1:47600/path", -1},
        {"http://127.0.0.1.example.com", -1}, {"http://127.0.0.1:99999", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto parsed = loopback_origin(c.origin);
        if (c.port < 0) {
            EXPECT_FALSE(parsed);
        } else {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(parsed->port, c.port);
        }
    }
}

TEST_F(AutoStart, StartsWhenNothingAnswersAndStopsWithTheApp) {
    // A port nothing listens on, so `ensure_running` has to start its own child.
    auto port = free_port();
    ASSERT_TRUE(port);
    std::string origin = "http://127.0.0.1:" + std::to_string(*port);
    AccountServiceManager manager;
    EXPECT_EQ(manager.ensure_running(options_for(origin)), AccountServiceStart::Started)
        << manager.last_error().value_or("");
    EXPECT_TRUE(manager.holds_child());
    ASSERT_TRUE(answers_within(origin, 10s));
    // Its login links name the configured origin; its data lives in the app data folder.
    httplib::Client client("127.0.0.1", *port);
    auto attempt = client.Post("/auth/desktop/attempt", R"({"instanceId":"x"})", "application/json");
    ASSERT_TRUE(attempt);
    // `rfind(..., 0) == 0` checks that the login link starts with the configured origin.
    EXPECT_EQ(body_json(attempt)["loginUrl"].get<std::string>().rfind(origin + "/login?attempt=", 0), 0u);
    auto data = app_data_dir();
    ASSERT_TRUE(data);
    // The started service keeps its database under the app data folder, not in the test's data
    // folder.
    EXPECT_TRUE(fs::exists(*data / "lanterna-accounts/accounts.db"));
    // Asked again while it runs: nothing new.
    EXPECT_EQ(manager.ensure_running(options_for(origin)), AccountServiceStart::AlreadyAnswering);

    manager.stop();
    EXPECT_FALSE(manager.holds_child());
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // The port may take a moment to stop answering after `stop`, so this waits up to 5 s before
    // the final check.
    while (account_service_answers(origin, 200ms) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(account_service_answers(origin, 200ms));
    // After the exit sequence nothing starts any more.
    EXPECT_EQ(manager.ensure_running(options_for(origin)), AccountServiceStart::Stopped);
}

TEST_F(AutoStart, LeavesARunningServiceAlone) {
    auto running = start();
    ASSERT_NE(running, nullptr);
    AccountServiceManager manager;
    // A test server already answers at this origin, so the manager leaves it running and starts no
    // child.
    EXPECT_EQ(manager.ensure_running(options_for(running->origin())), AccountServiceStart::AlreadyAnswering);
    EXPECT_FALSE(manager.holds_child());
}

TEST_F(AutoStart, RemoteOriginsAreNeverStarted) {
    AccountServiceManager manager;
    // A remote origin is refused before any probe or start, and no child is held.
    EXPECT_EQ(manager.ensure_running(options_for("https://accounts.example.com")), AccountServiceStart::NotLocal);
    EXPECT_FALSE(manager.holds_child());
}

TEST_F(AutoStart, OriginComesFromTheEnvironmentForTests) {
    set_env("LANTERNA_ACCOUNT_ORIGIN", "http://127.0.0.1:5999/");
    // A trailing slash in the variable is dropped; once the variable is unset, the default
    // loopback origin is used.
    EXPECT_EQ(account_origin(), "http://127.0.0.1:5999");
    set_env("LANTERNA_ACCOUNT_ORIGIN", std::nullopt);
    EXPECT_EQ(account_origin(), "http://127.0.0.1:47600");
}

}  // namespace
}  // namespace lanterna::testing
