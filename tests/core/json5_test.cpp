/*
 * Tests the JSON5 parser on the forms it must accept, the exact errors it must give, its nesting
 * limit, and a JSONC config fixture. Expected values are mostly built from strict JSON, so every
 * accepted extension must map onto an ordinary Json value. Those extensions include comments,
 * trailing commas, identifier keys, single quotes, hex numbers and non-finite numbers. Object keys
 * keep document order, and a dump is compared byte for byte. Errors are matched by exact text,
 * including a line and a column that counts characters rather than bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json5.h"

using namespace lanterna;

namespace {

// One accepted input, the Json it must produce, and a label printed when it fails.
struct ValidCase {
    const char* name;
    std::string input;
    Json expected;
};

TEST(Json5, ValidForms) {
    // Unknown escapes such as \q give the character itself, a backslash before a line break
    // removes both, and a lone surrogate is replaced. Numbers beyond 64 bits, decimal or hex,
    // become doubles, while the full signed and unsigned 64-bit ranges stay integers. A duplicate
    // key keeps its first position but takes its last value.
    const ValidCase cases[] = {
        {"plain JSON", R"({"a": [1, 2.5, "x", true, false, null]})",
         Json::parse(R"({"a": [1, 2.5, "x", true, false, null]})")},
        {"line and block comments", "// head\n{/* a */\"a\" /* b */: 1 // tail\n}", Json{{"a", 1}}},
        {"trailing commas", "{\"a\": [1, 2,], \"b\": {\"c\": 3,},}", Json::parse(R"({"a":[1,2],"b":{"c":3}})")},
        {"unquoted identifier keys", "{abc: 1, $d_e9: 2, _: 3}", Json::parse(R"({"abc":1,"$d_e9":2,"_":3})")},
        {"unicode escape in identifier", "{\\u0061b: 1}", Json{{"ab", 1}}},
        {"non-ASCII identifier", "{caf\xC3\xA9: 1}", Json{{"caf\xC3\xA9", 1}}},
        {"single-quoted strings", R"({'a': 'it"s', b: 'don\'t'})", Json::parse(R"({"a":"it\"s","b":"don't"})")},
        {"escapes", R"("\b\f\n\r\t\v\0\/\\\'\"\q")",
         Json(std::string("\b\f\n\r\t\v") + std::string(1, '\0') + "/\\'\"q")},
        {"hex escape", R"("\x41\xe9")", Json("A\xC3\xA9")},
        {"unicode escapes and surrogate pair", R"("\u00e9\uD83D\uDE00")", Json("\xC3\xA9\xF0\x9F\x98\x80")},
        {"lone surrogate becomes replacement", R"("\uD800x")", Json("\xEF\xBF\xBDx")},
        {"line continuation LF", "'a\\\nb'", Json("ab")},
        {"line continuation CRLF", "'a\\\r\nb'", Json("ab")},
        {"line continuation U+2028",
         "'a\\\xE2\x80\xA8"
         "b'",
         Json("ab")},
        {"raw U+2028 in string",
         "'a\xE2\x80\xA8"
         "b'",
         Json("a\xE2\x80\xA8"
              "b")},
        {"hexadecimal", "[0x1F, 0XaB, -0x10, +0x0]", Json::parse("[31, 171, -16, 0]")},
        {"hex beyond 64 bits is a double", "0x10000000000000000", Json(18446744073709551616.0)},
        {"leading decimal point", "[.5, -.25]", Json::parse("[0.5, -0.25]")},
        {"trailing decimal point", "[5., 5.e1]", Json::parse("[5.0, 50.0]")},
        {"explicit plus", "[+1, +1.5, +1e2]", Json::parse("[1, 1.5, 100.0]")},
        {"exponents", "[1e3, 2E-2, 1.5e+1]", Json::parse("[1000.0, 0.02, 15.0]")},
        {"large integers", "[9223372036854775807, 18446744073709551615, -9223372036854775808]",
         Json::parse("[9223372036854775807, 18446744073709551615, -9223372036854775808]")},
        {"integer past 64 bits is a double", "18446744073709551616", Json(18446744073709551616.0)},
        {"tiny exponent underflows to zero", "1e-400", Json(0.0)},
        {"top-level scalar", "  'x'  ", Json("x")},
        {"BOM and unusual white space", "\xEF\xBB\xBF\v\f\xC2\xA0{a:1}\xE2\x80\x83", Json{{"a", 1}}},
        {"duplicate key keeps first position, last value", "{a: 1, b: 2, a: 3}", Json::parse(R"({"a":3,"b":2})")},
        {"keys keep document order", "{z: 1, a: 2, m: 3}", Json::parse(R"({"z":1,"a":2,"m":3})")},
        {"empty containers", "{a: {}, b: [], c: [{}]}", Json::parse(R"({"a":{},"b":[],"c":[{}]})")},
    };
    // ASSERT ends the test before *result is read from a parse that failed.
    for (const auto& c : cases) {
        auto result = parse_json5(c.input);
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error();
        EXPECT_EQ(*result, c.expected) << c.name << ": got " << result->dump();
    }
}

TEST(Json5, KeyOrderSurvivesDump) {
    // Nested objects keep their order as well: y comes before b inside alpha.
    auto result = parse_json5("{zeta: 1, alpha: {y: 1, b: 2}, mid: 3}");
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->dump(), R"({"zeta":1,"alpha":{"y":1,"b":2},"mid":3})");
}

TEST(Json5, InfinityAndNaNAreNonFiniteDoubles) {
    // Infinity and NaN accept an optional sign, and -NaN is still NaN.
    auto result = parse_json5("{a: Infinity, b: -Infinity, c: +Infinity, d: NaN, e: -NaN}");
    ASSERT_TRUE(result.ok()) << result.error();
    const Json& v = *result;
    EXPECT_TRUE(std::isinf(v["a"].get<double>()) && v["a"].get<double>() > 0);
    EXPECT_TRUE(std::isinf(v["b"].get<double>()) && v["b"].get<double>() < 0);
    EXPECT_TRUE(std::isinf(v["c"].get<double>()) && v["c"].get<double>() > 0);
    EXPECT_TRUE(std::isnan(v["d"].get<double>()));
    EXPECT_TRUE(std::isnan(v["e"].get<double>()));
    EXPECT_TRUE(has_non_finite_number(v));
    // has_non_finite_number searches nested arrays and objects. 1e999 overflows to infinity, while
    // the string 'Infinity' is only text.
    EXPECT_TRUE(has_non_finite_number(*parse_json5("[1, [2, {x: 1e999}]]")));
    EXPECT_FALSE(has_non_finite_number(*parse_json5("[1, [2.5, {x: 'Infinity'}]]")));
}

TEST(Json5, RealJsoncFixture) {
    // The fixture is read in binary so its line endings reach the parser unchanged. An empty read
    // means the path is wrong, and the test stops.
    std::ifstream in(std::string(LANTERNA_SOURCE_DIR) + "/tests/content/fixtures/opencode.jsonc", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty());
    auto result = parse_json5(text.str());
    ASSERT_TRUE(result.ok()) << result.error();
    const Json& v = *result;
    std::vector<std::string> keys;
    // Iterating the parsed object must give the file's key order, which holds only if the parser
    // keeps insertion order.
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"$schema", "provider", "model", "plugin", "mcp", "default_agent"}));
    EXPECT_EQ(v["provider"]["mock"]["options"]["baseURL"], "http://127.0.0.1:4010/v1");
    EXPECT_EQ(v["plugin"], Json::array({"opencode-scheduler"}));
    EXPECT_EQ(v["mcp"]["chrome-devtools"]["command"], Json::array({"npx", "-y", "chrome-devtools-mcp@latest"}));
}

struct ErrorCase {
    const char* name;
    std::string input;
    const char* message;
};

TEST(Json5, ErrorsNameTheCharacterLineAndColumn) {
    // Columns are 1-based and point at the offending character, or one past the last character at
    // end of input; for example, "1e" fails at column 3. An unterminated string is reported where
    // it breaks, at the raw newline or past the end. Control characters are shown as U+XXXX and
    // other characters as themselves.
    const ErrorCase cases[] = {
        {"empty document", "", "Unexpected end of input at line 1, column 1"},
        {"only a comment", "// nothing\n", "Unexpected end of input at line 2, column 1"},
        {"stray close brace", "{\n  \"a\": 1,\n  }}", "Unexpected character '}' at line 3, column 4"},
        {"missing comma", "{a: 1\n b: 2}", "Unexpected character 'b' at line 2, column 2"},
        {"missing colon", "{a 1}", "Unexpected character '1' at line 1, column 4"},
        {"lone comma in array", "[,]", "Unexpected character ',' at line 1, column 2"},
        {"lone comma in object", "{,}", "Unexpected character ',' at line 1, column 2"},
        {"double trailing comma", "[1,,]", "Unexpected character ',' at line 1, column 4"},
        {"unclosed object", "{a: 1", "Unexpected end of input at line 1, column 6"},
        {"unclosed block comment", "/* open", "Unexpected end of input at line 1, column 8"},
        {"single slash", "{a: 1 / 2}", "Unexpected character '/' at line 1, column 7"},
        {"unterminated string", "{a: 'abc\n'}", "Unterminated string at line 1, column 9"},
        {"string to end of input", "'abc", "Unterminated string at line 1, column 5"},
        {"leading zero", "01", "Unexpected character '1' at line 1, column 2"},
        {"octal-like escape", R"('\01')", "Unexpected character '1' at line 1, column 4"},
        {"digit escape", R"('\7')", "Unexpected character '7' at line 1, column 3"},
        {"bad hex escape", R"('\xZ1')", "Unexpected character 'Z' at line 1, column 4"},
        {"short unicode escape", R"('\u12')", "Unexpected character ''' at line 1, column 6"},
        {"hex without digits", "0x", "Unexpected end of input at line 1, column 3"},
        {"exponent without digits", "1e", "Unexpected end of input at line 1, column 3"},
        {"lone dot", ".", "Unexpected end of input at line 1, column 2"},
        {"sign alone", "-", "Unexpected end of input at line 1, column 2"},
        {"misspelled literal", "[nul]", "Unexpected character ']' at line 1, column 5"},
        {"undefined is not JSON5", "undefined", "Unexpected character 'u' at line 1, column 1"},
        {"two top-level values", "1 2", "Unexpected character '2' at line 1, column 3"},
        {"identifier starting with a digit", "{1a: 1}", "Unexpected character '1' at line 1, column 2"},
        {"control character outside strings", "[1,\x01]", "Unexpected character U+0001 at line 1, column 4"},
        {"non-ASCII character shown as itself", "[\xC3\xA9]", "Unexpected character '\xC3\xA9' at line 1, column 2"},
        {"columns count characters, not bytes", "{'\xC3\xA9\xC3\xA9': 1 x}",
         "Unexpected character 'x' at line 1, column 10"},
        {"CRLF counts as one line break", "{\r\n\r\n  ]", "Unexpected character ']' at line 3, column 3"},
        {"invalid UTF-8 in a string", "'a\xFF'", "Invalid UTF-8 at line 1, column 3"},
        {"overlong UTF-8", "'\xC0\xAF'", "Invalid UTF-8 at line 1, column 2"},
        {"encoded surrogate", "'\xED\xA0\x80'", "Invalid UTF-8 at line 1, column 2"},
    };
    for (const auto& c : cases) {
        auto result = parse_json5(c.input);
        ASSERT_FALSE(result.ok()) << c.name << ": parsed as " << result->dump();
        EXPECT_EQ(result.error(), c.message) << c.name;
    }
}

TEST(Json5, NestingLimitRefusesDeepDocuments) {
    // Exactly kJson5MaxDepth nested arrays parse. One more fails at the first bracket past the
    // limit, which is column 257 when the limit is 256.
    std::string ok_depth(kJson5MaxDepth, '[');
    ok_depth += std::string(kJson5MaxDepth, ']');
    EXPECT_TRUE(parse_json5(ok_depth).ok());

    std::string too_deep(kJson5MaxDepth + 1, '[');
    too_deep += std::string(kJson5MaxDepth + 1, ']');
    auto result = parse_json5(too_deep);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Nesting deeper than 256 levels at line 1, column 257");

    // Far past the limit: refused quickly, no stack exhaustion.
    EXPECT_FALSE(parse_json5(std::string(1'000'000, '[')).ok());
}

}  // namespace
