/*
 * Checks command lookup and argument decoding in the command layer. Registry names must match
 * exactly. ArgReader wraps each decode failure with the argument name and the command name.
 * Dispatch of an Async handler must return without waiting for the handler, so a later synchronous
 * command can answer first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "commands/args.h"
#include "commands/registry.h"

using namespace lanterna;

TEST(Registry, UnknownAndMisspelledNames) {
    Registry r;
    r.add("engine_start", [](const CommandContext&) -> Result<Json> { return Json(true); });
    AppState state;
    // Lookup does no case folding or trimming, and each near miss is reported with the name
    // exactly as given.
    for (const char* name : {"Engine_start", "engine_start ", "nope"}) {
        auto result = r.call(name, Json::object(), state);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), std::string("Command ") + name + " not found");
    }
    EXPECT_TRUE(r.call("engine_start", Json::object(), state).ok());
}

TEST(ArgReader, DecodingMessages) {
    // Each entry triggers one kind of failure: an unknown enum variant, a null where a string is
    // required, an integer where a string is expected, and 70000, which is above the u16 port
    // range of 0 to 65535.
    Json args = {{"runtime", "docker"}, {"name", nullptr}, {"n", 5}, {"port", 70000}};
    ArgReader a("engine_start", args);
    EXPECT_EQ(
        a.string("projectDir").error(),
        "invalid args `projectDir` for command `engine_start`: command engine_start missing required key projectDir");
    EXPECT_EQ(
        a.opt_enum("runtime", {"direct", "quillion-orchestrator"}).error(),
        "invalid args `runtime` for command `engine_start`: unknown variant `docker`, expected `direct` or `quillion-orchestrator`");
    EXPECT_EQ(a.string("name").error(),
              "invalid args `name` for command `engine_start`: invalid type: null, expected a string");
    EXPECT_EQ(a.opt_string("n").error(),
              "invalid args `n` for command `engine_start`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(a.opt_port("port").error(),
              "invalid args `port` for command `engine_start`: invalid value: integer `70000`, expected u16");
    // An absent optional key gives an empty optional, but an absent required boolean is an error.
    EXPECT_FALSE(a.opt_string("absent")->has_value());
    EXPECT_FALSE(a.boolean("overwrite").ok());
}

TEST(Registry, AsyncCommandAnswersAfterLaterSyncOnes) {
    Registry r;
    std::atomic<bool> release{false};
    // The slow handler spins until release is set. That happens only after both dispatch calls
    // have returned, so dispatching an Async command must not block on its result.
    r.add(
        "slow",
        [&](const CommandContext&) -> Result<Json> {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return Json("slow");
        },
        Dispatch::Async);
    r.add("fast", [](const CommandContext&) -> Result<Json> { return Json("fast"); });
    AppState state;
    std::vector<std::string> order;
    std::mutex m;
    std::promise<void> done;
    r.dispatch("slow", Json::object(), state, [&](Result<Json> v) {
        {
            std::lock_guard l(m);
            order.push_back(v->get<std::string>());
        }
        done.set_value();
    });
    // fast is registered without a Dispatch argument. Its answer is expected before slow's, which
    // cannot finish until release is set.
    r.dispatch("fast", Json::object(), state, [&](Result<Json> v) {
        std::lock_guard l(m);
        order.push_back(v->get<std::string>());
    });
    release = true;
    // Waiting on the promise keeps order and m alive until the async callback has run.
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}
