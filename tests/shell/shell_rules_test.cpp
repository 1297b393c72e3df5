// Pure rules of the shell: who may use the headless bridge, what a second launch forwards, which embedded
// file answers a path, and the page's wire format.
#include <gtest/gtest.h>

#include "app/app.h"
#include "commands/registry.h"
#include "shell/assets.h"
#include "shell/dev_process_name.h"
#include "shell/forwarded_links.h"
#include "shell/page_protocol.h"
#include "shell/serve_policy.h"

namespace lanterna {
namespace {

// Each case changes one detail against the token s3cret: the scheme's case, another scheme, a
// missing or shortened token, a trailing blank, a doubled blank, one letter's case. Only the exact
// text "Bearer s3cret" passes, so the check trims nothing and ignores no case.
TEST(ServePolicy, BearerTokenMustMatchExactly) {
    struct Case {
        const char* header;
        bool ok;
    } cases[] = {
        {"Bearer s3cret", true},  {"", false},
        {"Bearer", false},        {"Bearer ", false},
        {"bearer s3cret", false}, {"Basic s3cret", false},
        {"Bearer s3cre", false},  {"Bearer s3cret ", false},
        {"Bearer s3creT", false}, {"Bearer  s3cret", false},
    };
    for (const auto& c : cases) EXPECT_EQ(bearer_matches(c.header, "s3cret"), c.ok) << "header: " << c.header;
    // The header "Bearer " is exactly "Bearer " followed by the empty token, so plain text
    // comparison would pass it; the empty token must be refused by a rule of its own.
    EXPECT_FALSE(bearer_matches("Bearer ", "")) << "an empty token never matches";
}

// The Host rule is the server layer's (tests/net/host_rule_test.cpp).
TEST(ServePolicy, OnlyOwnOriginIsServed) {
    EXPECT_TRUE(origin_allowed("", 4100)) << "curl sends no Origin";
    EXPECT_TRUE(origin_allowed("http://127.0.0.1:4100", 4100));
    EXPECT_FALSE(origin_allowed("http://evil.example", 4100));
    EXPECT_FALSE(origin_allowed("null", 4100));
    // The scheme is part of the origin, so https on the same host and port is refused, as is the
    // literal text null.
    EXPECT_FALSE(origin_allowed("https://127.0.0.1:4100", 4100));
}

TEST(ServePolicy, PageCspForbidsEvalAndInlineScript) {
    std::string csp = kPageCsp;
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    // Cutting from "script-src" to the first ';' isolates that one directive, so the equality
    // fails if any further source, such as 'unsafe-inline' or a host, is added to it.
    auto script = csp.substr(csp.find("script-src"));
    script = script.substr(0, script.find(';'));
    EXPECT_EQ(script, "script-src 'self'");
    // No remote image loads by itself (a tracking pixel in a rendered message).
    auto img = csp.substr(csp.find("img-src"));
    img = img.substr(0, img.find(';'));
    EXPECT_EQ(img, "img-src 'self' data: blob:");
}

TEST(ServePolicy, ServeArguments) {
    // 70000 is above the 16-bit port range, 12x has trailing text, a bare --port has no value, and
    // --bind is not a known option.
    struct Case {
        std::vector<std::string> args;
        int port;
        bool ok;
    } cases[] = {
        {{}, 0, true},
        {{"--port", "4321"}, 4321, true},
        {{"--port=0"}, 0, true},
        {{"--port"}, 0, false},
        {{"--port", "70000"}, 0, false},
        {{"--port", "12x"}, 0, false},
        {{"--bind", "0.0.0.0"}, 0, false},
    };
    for (const auto& c : cases) {
        // The program and subcommand names come first, and the 2 passed below matches those two
        // leading entries.
        std::vector<char*> argv = {const_cast<char*>("lanterna"), const_cast<char*>("serve")};
        for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        std::string error;
        auto options = parse_serve_args(int(argv.size()), argv.data(), 2, error);
        // Success is judged by an empty error string, not by the returned options; port is checked
        // only for accepted cases.
        EXPECT_EQ(error.empty(), c.ok) << ::testing::PrintToString(c.args) << " -> " << error;
        if (c.ok) {
            EXPECT_EQ(options.port, c.port);
        }
    }
}

TEST(ForwardedLinks, SecondLaunchKeepsOnlyAppAndWebLinks) {
    struct Case {
        std::vector<std::string> argv;
        std::vector<std::string> expected;
    } cases[] = {
        {{"/usr/bin/lanterna"}, {}},
        {{"/usr/bin/lanterna", "lanterna://auth-callback?code=1"}, {"lanterna://auth-callback?code=1"}},
        {{"lanterna", "/home/me/notes.txt"}, {}},
        {{"lanterna", "  lanterna-dev://x  ", "https://a.example", "http://b.example"},
         {"lanterna-dev://x", "https://a.example", "http://b.example"}},
        {{"lanterna", "LANTERNA://x", "Https://a", "file:///etc/passwd", "--flag"}, {}},
        {{"lanterna://first-is-the-program-path"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(forwarded_links(c.argv), c.expected) << ::testing::PrintToString(c.argv);
}

TEST(EmbeddedAssets, PathResolution) {
    const Asset assets[] = {
        {"index.html", "text/html", "<html>"},
        {"assets/index-1.js", "text/javascript", "js"},
        {"favicon.svg", "image/svg+xml", "<svg>"},
    };
    struct Case {
        const char* path;
        const char* expected;  // nullptr: not found
    } cases[] = {
        {"/", "index.html"},
        {"", "index.html"},
        {"/index.html", "index.html"},
        {"/assets/index-1.js", "assets/index-1.js"},
        {"/settings/assets/index-1.js", "assets/index-1.js"},
        {"/settings/general", "index.html"},
        {"/session/abc?x=1", "index.html"},
        {"/favicon.svg", "favicon.svg"},
        {"/missing.js", nullptr},
        {"/assets/missing.js", nullptr},
        {"/../etc/passwd", nullptr},
        {"/myassets/index-1.js", nullptr},
    };
    for (const auto& c : cases) {
        const Asset* found = resolve_asset(assets, c.path);
        if (!c.expected) {
            EXPECT_EQ(found, nullptr) << c.path;
        } else {
            ASSERT_NE(found, nullptr) << c.path;
            EXPECT_EQ(found->path, c.expected) << c.path;
        }
    }
    // The one-argument overload searches the executable's built-in assets instead of a table the
    // caller passes in.
    ASSERT_NE(resolve_asset("/"), nullptr) << "the executable always embeds a page";
    EXPECT_NE(std::string(resolve_asset("/")->content_type).find("text/html"), std::string::npos);
}

TEST(PageProtocol, ParsesThePageMessages) {
    auto invoke = parse_page_message(R"({"id":7,"kind":"invoke","command":"engine_info","args":{"a":1}})");
    ASSERT_TRUE(invoke.ok()) << invoke.error();
    EXPECT_EQ(invoke->kind, PageMessageKind::Invoke);
    EXPECT_EQ(invoke->id, 7);
    EXPECT_EQ(invoke->name, "engine_info");
    EXPECT_EQ(invoke->args, Json({{"a", 1}}));

    // A ready message needs neither an id nor a command.
    EXPECT_TRUE(parse_page_message(R"({"kind":"ready"})").ok());

    // Refused: non-JSON, a non-object, no kind, invoke without a numeric id or a command, a string
    // id, non-object args, an unknown kind, and the two http kinds.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"id":1})",
        R"({"kind":"invoke","command":"x"})",
        R"({"id":"1","kind":"invoke","command":"x"})",
        R"({"id":1,"kind":"invoke"})",
        R"({"id":1,"kind":"invoke","command":"x","args":[1]})",
        R"({"id":1,"kind":"launch"})",
        // HTTP travels over the app scheme now, never as a message.
        R"({"id":8,"kind":"http","request":{"method":"GET","url":"http://x/"}})",
        R"({"id":9,"kind":"httpCancel"})",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_page_message(text).ok()) << text;
}

TEST(PageProtocol, AnswersCarryExactJsonText) {
    // A string result that looks like a number must come back as a string.
    EXPECT_EQ(script_resolve(1, Result<Json>(Json("123"))), R"(n.resolve(1,true,"\"123\""))");
    EXPECT_EQ(script_resolve(2, Result<Json>(make_error("Command x not found"))),
              R"(n.resolve(2,false,"Command x not found"))");
    EXPECT_EQ(script_emit("lanterna:deep-link-native", Json::array({"lanterna://a"})),
              R"(n.emit("lanterna:deep-link-native","[\"lanterna://a\"]"))");
    EXPECT_EQ(js_string("a\u2028b</script>"), R"("a\u2028b</script>")");
}

TEST(PageProtocol, RelayHeadFrameIsLengthPrefixedJson) {
    std::string frame = relay_head_frame(Json{{"status", 200}, {"headers", Json::array({Json::array({"a", "é"})})}});
    std::string json = R"({"status":200,"headers":[["a","é"]]})";
    ASSERT_EQ(frame.size(), 4 + json.size());
    // The JSON is 37 bytes even though it has 36 characters, because é takes two bytes in UTF-8.
    // So the prefix is the byte length, 0,0,0,37.
    EXPECT_EQ(frame.substr(0, 4), std::string("\0\0\0", 3) + char(json.size())) << "big-endian byte length";
    EXPECT_EQ(frame.substr(4), json);
}

// Only the one-character text "1" counts. Surrounding blanks, leading zeros, word forms, other
// cases and an unset variable (nullopt) are all refused.
TEST(DevProcessName, OnlyTheExactTextOneRenames) {
    EXPECT_TRUE(renames_process_for_dev_mode(std::string("1")));
    for (const char* other : {"true", "yes", "on", " 1", "1 ", "01", "", "TRUE"})
        EXPECT_FALSE(renames_process_for_dev_mode(std::string(other))) << other;
    EXPECT_FALSE(renames_process_for_dev_mode(std::nullopt));
}

TEST(WindowCommands, DecorationsNeedTheMainWindow) {
    App app;
    AppState state = app.state();
    // A fresh App has no main window, so a call with valid args fails on the window lookup. The
    // call without the decorations field fails instead on its arguments, naming both the field and
    // the command.
    auto result = app.registry.call("set_window_decorations", Json{{"decorations", false}}, state);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Main window not found");
    auto missing = app.registry.call("set_window_decorations", Json::object(), state);
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("invalid args `decorations` for command `set_window_decorations`"),
              std::string::npos)
        << missing.error();
}

}  // namespace
}  // namespace lanterna
