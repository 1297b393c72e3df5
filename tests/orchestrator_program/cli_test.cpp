// The helper programs' command-line reader: what it accepts, and the words it refuses with.
#include <gtest/gtest.h>

#include "common/cli.h"

namespace lanterna::sidecar {
namespace {

// Two options that take a value, one switch that takes none, and room for zero to one positional
// word; the cases below rely on these counts, so a second positional word is refused.
const FlagSpec kSpec{{"--port", "--workspace"}, {"--detach"}, 0, 1};

struct Case {
    std::vector<std::string> args;
    std::string expect;  // "ok" or the error text
};

// Flattens a parse into one comparable string: the error text as it is, or "ok" followed by
// name=value options, bare switches and bracketed positionals in that order, so {"--port", "80",
// "dir"} becomes "ok --port=80 [dir]".
std::string describe(const Result<ParsedFlags>& parsed) {
    if (!parsed) return parsed.error();
    std::string text = "ok";
    for (const auto& [name, value] : parsed->options) text += " " + name + "=" + value;
    for (const auto& name : parsed->switches) text += " " + name;
    for (const auto& word : parsed->positional) text += " [" + word + "]";
    return text;
}

TEST(SidecarFlagsTest, AcceptsOptionsSwitchesAndPositionals) {
    std::vector<Case> cases = {
        {{}, "ok"},
        {{"--port", "80", "dir"}, "ok --port=80 [dir]"},
        {{"--port=80", "--detach"}, "ok --port=80 --detach"},
        {{"--port", "1", "--port", "2"}, "ok --port=2"},
        {{"--workspace", "--detach"}, "ok --workspace=--detach"},  // a value may look like a flag
        {{"--", "-x"}, "ok [-x]"},
        {{"--port="}, "ok --port="},
    };
    // Case has no name, so the argument count is printed to tell a failing case apart.
    for (const auto& c : cases) EXPECT_EQ(describe(parse_flags(c.args, kSpec)), c.expect) << c.args.size();
}

TEST(SidecarFlagsTest, RefusesWithTheOffendingWord) {
    std::vector<Case> cases = {
        {{"--nope"}, "unknown option --nope"}, {{"-p"}, "unknown option -p"},
        {{"--port"}, "--port needs a value"},  {{"--detach=yes"}, "--detach takes no value"},
        {{"a", "b"}, "unexpected argument b"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(parse_flags(c.args, kSpec)), c.expect);
    // A spec that needs exactly one positional word, given none, is refused without naming any
    // word.
    EXPECT_EQ(describe(parse_flags({}, FlagSpec{{}, {}, 1, 1})), "missing argument");
}

TEST(SidecarFlagsTest, PortsAreDecimalAndInRange) {
    struct PortCase {
        std::string text;
        bool allow_zero;
        std::string expect;
    };
    std::vector<PortCase> cases = {
        {"8080", false, "8080"},
        {"65535", false, "65535"},
        {"0", true, "0"},
        {"0", false, "invalid --port: \"0\" is not a port number"},
        {"65536", false, "invalid --port: \"65536\" is not a port number"},
        {"80x", false, "invalid --port: \"80x\" is not a port number"},
        {"-1", false, "invalid --port: \"-1\" is not a port number"},
        {"", false, "invalid --port: \"\" is not a port number"},
    };
    // Each text goes in as the value of --port so the parse itself always succeeds; only port()
    // judges the number, and allow_zero decides whether "0" passes.
    for (const auto& c : cases) {
        auto parsed = parse_flags({"--port", c.text}, kSpec);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        auto port = parsed->port("--port", c.allow_zero);
        EXPECT_EQ(port ? std::to_string(*port) : port.error(), c.expect) << c.text;
    }
    auto none = parse_flags({}, kSpec);
    ASSERT_TRUE(none.ok());
    // A port that was never given is reported as missing, which is a different error from an
    // invalid one.
    EXPECT_EQ(none->port("--port").error(), "missing --port");
}

}  // namespace
}  // namespace lanterna::sidecar
