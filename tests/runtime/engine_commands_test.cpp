// The engine commands' argument handling and defaults, through the command table.
#include <gtest/gtest.h>

#include "commands/families.h"
#include "engine/engine_manager.h"
#include "runtime/support/fake_program.h"

namespace lanterna {
namespace {

// Exercises the engine commands only through Registry::call, the way a front end reaches them.
// SetUp registers the commands, puts this fixture's EngineManager into AppState so the handlers
// find it, and sets the engine's tuning before any call. One test sends missing or mistyped
// arguments to three commands and checks each error's text, then checks that no engine ran. The
// other test starts a sleeping script as the engine with the direct runtime and follows the
// returned record through engine_info and engine_stop.
class EngineCommandsTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        register_engine_commands(registry);
        state.set(&engine);
        engine.set_tuning({0.05, {}, {}});
    }
    Registry registry;
    EngineManager engine;
    AppState state;
};

TEST_F(EngineCommandsTest, ArgumentErrorsAreTheDispatchsWords) {
    struct Case {
        const char* command;
        Json args;
        std::string expected;
    };
    // Each case breaks one argument: a missing required key, an unknown runtime name, or a value
    // of the wrong type where a flag or path belongs.
    std::vector<Case> cases = {
        {"engine_start", Json::object(),
         "invalid args `projectDir` for command `engine_start`: command engine_start missing required key projectDir"},
        {"engine_start",
         {{"projectDir", "/p"}, {"runtime", "docker"}},
         "invalid args `runtime` for command `engine_start`: "},
        {"engine_start",
         {{"projectDir", "/p"}, {"preferSidecar", "yes"}},
         "invalid args `preferSidecar` for command `engine_start`: "},
        {"engine_doctor", {{"opencodeBinPath", 5}}, "invalid args `opencodeBinPath` for command `engine_doctor`: "},
        {"engine_restart",
         {{"opencodeEnableExa", "no"}},
         "invalid args `opencodeEnableExa` for command `engine_restart`: "},
    };
    for (const auto& c : cases) {
        auto result = registry.call(c.command, c.args, state);
        ASSERT_FALSE(result.ok()) << c.command << " " << c.args.dump();
        // Only the prefix is compared, so for type errors the expected text stops after the colon
        // and the detail after it may vary.
        EXPECT_EQ(result.error().substr(0, c.expected.size()), c.expected) << result.error();
    }
    // Every call was rejected before anything started, so the engine still reports that it is not
    // running.
    EXPECT_FALSE(engine.info(nullptr).running) << "nothing ran";
}

TEST_F(EngineCommandsTest, StartDefaultsAndTheInformationRecord) {
    // The script only sleeps, so the started process stays alive until engine_stop ends it.
    auto bin = testing::proc::write_script(root / "bin" / "opencode", "exec sleep 1000");
    // Absent flags and paths are accepted; "direct" keeps the engine a child of ours.
    auto started = registry.call(
        "engine_start",
        {{"projectDir", (root / "p").string()}, {"opencodeBinPath", bin.string()}, {"runtime", "direct"}}, state);
    ASSERT_TRUE(started.ok()) << started.error();
    std::vector<std::string> keys;
    // Keys are gathered in iteration order, so the comparison checks the order of the record's
    // fields as well as which fields are present.
    for (auto it = started->begin(); it != started->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"running", "runtime", "baseUrl", "projectDir", "hostname", "port",
                                        "opencodeUsername", "opencodePassword", "pid", "lastStdout", "lastStderr"}));
    EXPECT_EQ((*started)["runtime"], "direct");
    auto info = registry.call("engine_info", Json::object(), state);
    ASSERT_TRUE(info.ok());
    // A matching pid shows that engine_info reads the engine that engine_start made.
    EXPECT_EQ((*info)["pid"], (*started)["pid"]);
    auto stopped = registry.call("engine_stop", Json::object(), state);
    ASSERT_TRUE(stopped.ok());
    // After a stop, the record still names the runtime the engine ran under.
    EXPECT_EQ((*stopped)["running"], false);
    EXPECT_EQ((*stopped)["runtime"], "direct");
}

}  // namespace
}  // namespace lanterna
