/*
 * Checks the UTF-8 text helpers. trim strips Unicode white space but leaves a zero-width space,
 * and keep_last_chars and clip_bytes count code points or bytes without cutting a multi-byte
 * sequence.
 */
#include <gtest/gtest.h>

#include "core/text.h"

using namespace lanterna;

TEST(Trim, UnicodeWhiteSpace) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"  a b  ", "a b"}, {"\u3000\u00a0x\u2003\n", "x"},  // ideographic, no-break and em spaces
        {"\t\r\n", ""},     {"\u200bx", "\u200bx"},          // zero-width space is not white space
        {"é ", "é"},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.input), c.expected) << c.input;
}

TEST(KeepLastChars, CutsOnScalarBoundary) {
    struct Case {
        std::string input;
        std::size_t n;
        std::string expected;
    };
    const Case cases[] = {
        {"abcdef", 3, "def"}, {"ab", 5, "ab"}, {"日本語テキスト", 2, "スト"}, {"a😀b", 2, "😀b"}, {"abc", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(keep_last_chars(c.input, c.n), c.expected) << c.input;
}

TEST(ClipBytes, NeverSplitsASequence) {
    EXPECT_EQ(clip_bytes("héllo", 2), "h");
    EXPECT_EQ(clip_bytes("héllo", 3), "hé");
    // The emoji takes four bytes, so a limit of three leaves nothing instead of a partial
    // sequence.
    EXPECT_EQ(clip_bytes("😀", 3), "");
    EXPECT_EQ(clip_bytes("abc", 10), "abc");
}
