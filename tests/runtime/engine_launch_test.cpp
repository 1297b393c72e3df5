// The one `opencode serve` command line and environment, as Lanterna's direct start and the helper programs
// (the orchestrator daemon, a detached host, a scheduled job) build it.
#include <gtest/gtest.h>

#include "core/text.h"
#include "engine/engine_launch.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;

// Renders the environment changes from engine_serve_options as strings that can be compared:
// NAME=value for a variable that is set and -NAME for one that is removed, in the order given. The
// first test builds an EngineServe for each case and passes it through engine_serve_options. It
// then compares program, arguments, working folder and these lines, so the position of every
// setting and removal is checked. A second test checks what engine_user_env returns in and out of
// development mode, and its error when a folder cannot be made.
std::vector<std::string> env_lines(const std::vector<EnvChange>& env) {
    std::vector<std::string> out;
    for (const auto& change : env) out.push_back(change.value ? change.name + "=" + *change.value : "-" + change.name);
    return out;
}

class EngineLaunchTest : public testing::TempEnvTest {};

TEST_F(EngineLaunchTest, ServeArgumentsAndEnvironmentInTheirOrder) {
    // Nothing for the child adjustments to filter: they add only the DNS order.
    set_env("BUN_OPTIONS", std::nullopt);
    set_env("NODE_OPTIONS", std::nullopt);
    struct Case {
        const char* name;
        EngineServe serve;
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    // Fixes program, port and working folder for every case, so the cases differ only in host,
    // credentials, user variables, PATH and extra changes.
    auto serve = [](std::string host, std::optional<std::string> user, std::optional<std::string> pass,
                    std::vector<EnvAssignment> user_env, std::optional<std::string> path,
                    std::vector<EnvChange> extra) {
        EngineServe s;
        s.program = "/bin/opencode";
        s.host = std::move(host);
        s.port = 4096;
        s.workdir = "/p";
        s.username = std::move(user);
        s.password = std::move(pass);
        s.user_env = std::move(user_env);
        s.path = std::move(path);
        s.extra_env = std::move(extra);
        return s;
    };
    // The order is the same in every case: user variables, then the fixed client variables, PATH
    // when given, the credentials, and last the extra changes.
    const Case cases[] = {
        {"direct start: user files first, PATH after the adjustments, credentials last",
         serve("127.0.0.1", "u", "p", {{"XDG_CONFIG_HOME", "/cfg"}}, "/sidecars:/usr/bin", {}),
         {"serve", "--hostname", "127.0.0.1", "--port", "4096", "--cors", "*"},
         {"XDG_CONFIG_HOME=/cfg", "OPENCODE_CLIENT=quillion", "QUILLION=1", "OPENCODE_ENABLE_QUESTION_TOOL=1",
          "BUN_CONFIG_DNS_RESULT_ORDER=verbatim", "PATH=/sidecars:/usr/bin", "OPENCODE_SERVER_USERNAME=u",
          "OPENCODE_SERVER_PASSWORD=p"}},
        {"orchestrated start: the daemon's host, no PATH of its own, its removals after everything",
         serve("10.0.0.5", "u", "p", {{"QUILLION_DEV_MODE", "1"}, {"HOME", "/dev/home"}}, std::nullopt,
               {{"QUILLION_OPENCODE_PASSWORD", std::nullopt}}),
         {"serve", "--hostname", "10.0.0.5", "--port", "4096", "--cors", "*"},
         {"QUILLION_DEV_MODE=1", "HOME=/dev/home", "OPENCODE_CLIENT=quillion", "QUILLION=1",
          "OPENCODE_ENABLE_QUESTION_TOOL=1", "BUN_CONFIG_DNS_RESULT_ORDER=verbatim", "OPENCODE_SERVER_USERNAME=u",
          "OPENCODE_SERVER_PASSWORD=p", "-QUILLION_OPENCODE_PASSWORD"}},
        {"blank or missing credentials are not passed",
         serve("127.0.0.1", " \t", std::nullopt, {}, std::nullopt, {}),
         {"serve", "--hostname", "127.0.0.1", "--port", "4096", "--cors", "*"},
         {"OPENCODE_CLIENT=quillion", "QUILLION=1", "OPENCODE_ENABLE_QUESTION_TOOL=1",
          "BUN_CONFIG_DNS_RESULT_ORDER=verbatim"}},
    };
    for (const auto& c : cases) {
        auto options = engine_serve_options(c.serve);
        EXPECT_EQ(options.program, "/bin/opencode") << c.name;
        // Only the host varies in the arguments; port and --cors are the same everywhere.
        EXPECT_EQ(options.args, c.args) << c.name;
        EXPECT_EQ(options.cwd, fs::path("/p")) << c.name;
        // Removals appear as -NAME, so their place in the order is checked too.
        EXPECT_EQ(env_lines(options.env), c.env) << c.name;
        // Credentials travel only through the environment, so no argument may equal either value.
        for (const auto& arg : options.args)
            EXPECT_TRUE(arg != "u" && arg != "p") << c.name << ": a credential on the command line";
    }
}

TEST_F(EngineLaunchTest, UserEnvironmentInAndOutOfDevelopmentMode) {
    // Outside development mode with both XDG folders set there is nothing to point the engine at.
    auto plain = engine_user_env(false);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_TRUE(plain->empty());

    // In development mode each variable after the mode flag points at a folder that this call has
    // created.
    auto dev = engine_user_env(true);
    ASSERT_TRUE(dev.ok()) << dev.error();
    std::vector<std::string> names;
    for (const auto& [name, value] : *dev) {
        names.push_back(name);
        // The mode flag is the one value that is not a folder.
        if (name == "QUILLION_DEV_MODE") {
            EXPECT_EQ(value, "1");
            continue;
        }
        EXPECT_TRUE(starts_with(value, (root / "xdg-data").string())) << name << "=" << value;
        EXPECT_TRUE(fs::is_directory(value)) << name << " points at a folder made for it";
    }
    // The order is fixed, from the mode flag first to OPENCODE_CONFIG_DIR last.
    EXPECT_EQ(names,
              (std::vector<std::string>{"QUILLION_DEV_MODE", "OPENCODE_TEST_HOME", "HOME", "XDG_CONFIG_HOME",
                                        "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "OPENCODE_CONFIG_DIR"}));

    // The development folders cannot be made under a file.
    set_env("XDG_DATA_HOME", (root / "blocker").string());
    // XDG_DATA_HOME now names a regular file, so creating folders beneath it fails and
    // engine_user_env returns an error instead of a partial list.
    testing::write_text(root / "blocker", "x");
    auto blocked = engine_user_env(true);
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(starts_with(blocked.error(), "Failed to create ")) << blocked.error();
}

}  // namespace
}  // namespace lanterna
