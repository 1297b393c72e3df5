/*
 * Tests the byte-level encoders and comparisons: hex digit values, lenient and strict percent
 * decoding with percent encoding, standard-alphabet Base64 with its padding and line-break rules,
 * HTML escaping, and constant-time equality. All of them work on raw bytes. The tables therefore
 * include NUL and high bytes, and round trips cover every byte value built by all_bytes.
 */
#include "core/encoding.h"

#include <gtest/gtest.h>

#include "core/crypto.h"

using namespace lanterna;

namespace {

// Returns each byte value from 0 to 255 once, in order. NUL is included because std::string stores
// an explicit length.
std::string all_bytes() {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += char(i);
    return bytes;
}

}  // namespace

TEST(HexDigitValue, BothCasesAndNothingElse) {
    struct Case {
        char c;
        int value;
    };
    // Both letter cases map to 10 through 15. Neighbours of the digit and letter ranges, such as
    // '/', ':', '@' and 'g', give -1, and so does a high byte, whose char value may be negative.
    const Case cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                          {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'\xff', -1}};
    for (const auto& c : cases) EXPECT_EQ(hex_digit_value(c.c), c.value) << c.c;
}

TEST(PercentEncode, KeepsOnlyUnreservedCharacters) {
    struct Case {
        std::string text;
        std::string encoded;
    };
    // Only ASCII letters, digits and "-_.~" pass through. Every other byte, '+' and '%' included,
    // becomes %XX with uppercase hex, and a multi-byte character is encoded one byte at a time.
    const Case cases[] = {
        {"", ""},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"a b/c?d&e=f", "a%20b%2Fc%3Fd%26e%3Df"},
        {"+%", "%2B%25"},
        {"é", "%C3%A9"},  // bytes, upper-case hex
        {std::string("\0\xff", 2), "%00%FF"},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_encode(c.text), c.encoded) << c.text;
    // The second argument adds characters to keep as they are; space and '%' are still encoded.
    EXPECT_EQ(percent_encode("a!b#c %", "!#"), "a!b#c%20%25") << "a caller may keep more characters";
    // Encoding and then decoding every byte value must give the input back unchanged.
    EXPECT_EQ(percent_decode(percent_encode(all_bytes())), all_bytes());
}

TEST(PercentDecode, EscapesPlusSignsAndMalformedEscapes) {
    struct Case {
        std::string text;
        PlusSign plus;
        std::string decoded;
    };
    // PlusSign controls only how a bare '+' is read. %2B always decodes to '+'.
    const Case cases[] = {
        {"a%20b", PlusSign::literal, "a b"},
        {"%2f%2F", PlusSign::literal, "//"},  // either case
        {"%00", PlusSign::literal, std::string(1, '\0')},
        {"a+b", PlusSign::literal, "a+b"},  // paths keep '+'
        {"a+b", PlusSign::space, "a b"},    // forms and queries read it as a space
        {"%2B", PlusSign::space, "+"},      // an encoded plus stays a plus
        // What follows a malformed escape is still read.
        {"%zz%41", PlusSign::literal, "%zzA"},
        {"%%41", PlusSign::literal, "%A"},
        {"%4+", PlusSign::space, "%4 "},
    };
    for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text, c.plus), c.decoded) << c.text;
    // A malformed escape stays as it is.
    for (const char* kept : {"%", "%4", "%zz", "100%", "%G0"}) EXPECT_EQ(percent_decode(kept), kept) << kept;
}

TEST(PercentDecodeStrict, RefusesAnyMalformedEscape) {
    // Strict decoding returns nullopt whenever '%' is not followed by two hex digits, including an
    // escape cut off at the end. It never turns '+' into a space.
    EXPECT_EQ(percent_decode_strict("na%C3%AFve.txt"), "na\xc3\xafve.txt");
    EXPECT_EQ(percent_decode_strict("a+b"), "a+b");
    EXPECT_EQ(percent_decode_strict(""), "");
    for (const char* bad : {"%", "%4", "a%4", "%zz", "ok%2", "%G0"})
        EXPECT_EQ(percent_decode_strict(bad), std::nullopt) << bad;
}

TEST(Base64, RoundTripsAllBytesAndRejectsGarbage) {
    std::string bytes = all_bytes();
    // Lengths 0 through 4 give remainders 0, 1 and 2 modulo 3, and so cover zero, one and two
    // padding characters. 255 and 256 cover longer inputs.
    for (size_t len : {0, 1, 2, 3, 4, 255, 256}) {
        auto part = bytes.substr(0, len);
        auto decoded = base64_decode(base64_encode(part));
        ASSERT_TRUE(decoded) << len;
        EXPECT_EQ(*decoded, part) << len;
    }
    EXPECT_EQ(base64_decode(base64_encode(std::string("\0\xff\x10z", 4))), std::string("\0\xff\x10z", 4));
    // Two bytes encode as three characters plus one '='.
    EXPECT_EQ(base64_encode("hi"), "aGk=");
    // These are rejected: a length that is not a multiple of 4, '=' before data, a character
    // outside the alphabet, padding only, and padding in the middle of the text.
    for (const char* bad : {"abc", "a=bc", "ab$=", "====", "aGk=aGk="}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Base64, PaddingAndLineBreaks) {
    struct Case {
        std::string text;
        LineBreaks breaks;
        std::optional<std::string> decoded;
    };
    // With LineBreaks::skip, CR and LF are dropped anywhere, but spaces are still refused. With
    // refuse, any whitespace fails, even a final newline. The URL alphabet's '-' and '_' are never
    // accepted.
    const Case cases[] = {
        {"", LineBreaks::refuse, ""},
        {"aA==", LineBreaks::refuse, "h"},
        {"aGk=", LineBreaks::refuse, "hi"},
        {"aGVs", LineBreaks::refuse, "hel"},
        {"aA", LineBreaks::refuse, std::nullopt},    // padding is required
        {"aA=", LineBreaks::refuse, std::nullopt},   // and complete
        {"a===", LineBreaks::refuse, std::nullopt},  // at most two
        {"aA=a", LineBreaks::refuse, std::nullopt},  // and only at the end
        {" aGk=", LineBreaks::refuse, std::nullopt},
        {"aGk=\n", LineBreaks::refuse, std::nullopt},
        {"aG\r\nk=\n", LineBreaks::skip, "hi"},
        {"aG k=", LineBreaks::skip, std::nullopt},  // only line breaks are skipped
        {"\n", LineBreaks::skip, ""},
        {"-_8=", LineBreaks::refuse, std::nullopt},  // the URL alphabet is another encoding
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text, c.breaks), c.decoded) << c.text;
}

TEST(Base64, BodiesLargerThanOneSliceRoundTrip) {
    // Encoded and decoded in slices; a body spanning several must come back byte for byte.
    std::string body;
    // The bytes follow (i*131)%251, so a group put in the wrong place shows up as a mismatch.
    // 200001 is 3*66667, so the output needs no padding.
    for (std::size_t i = 0; i < 200'001; ++i) body += static_cast<char>((i * 131) % 251);
    auto text = base64_encode(body);
    // Encoded length is ceil(n/3)*4. For 200001 bytes that is 66667*4 = 266668 characters.
    EXPECT_EQ(text.size(), (body.size() + 2) / 3 * 4);
    // Each offset is a multiple of 3, so at/3*4 is where that byte group's four characters start;
    // for example, 49152 maps to 65536. Each group must equal its three bytes encoded alone.
    for (std::size_t at : {std::size_t{0}, std::size_t{49'152}, std::size_t{98'304}, body.size() - 3})
        EXPECT_EQ(text.substr(at / 3 * 4, 4), base64_encode(body.substr(at, 3))) << "group at byte " << at;
    auto back = base64_decode(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, body);
}

TEST(HtmlEscape, EscapesMarkupAndQuotes) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // Only &, <, >, double quote and single quote change, and the single quote becomes &#39;. Text
    // that is already an entity is escaped again.
    const Case cases[] = {
        {"plain é", "plain é"},
        {"<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"},
        {R"(Tools "for" 'you' & me)", "Tools &quot;for&quot; &#39;you&#39; &amp; me"},
        {"&amp;", "&amp;amp;"},  // escaped once more, never taken as already escaped
    };
    for (const auto& c : cases) EXPECT_EQ(html_escape(c.text), c.escaped) << c.text;
}

TEST(ConstantTimeEqual, SameBytesAndSameLength) {
    struct Case {
        std::string a, b;
        bool equal;
    };
    // Strings of different lengths compare false, and an embedded NUL is compared like any other
    // byte instead of ending the string.
    const Case cases[] = {
        {"abc", "abc", true},  {"", "", true},
        {"abc", "abd", false}, {"abc", "abcd", false},
        {"", "a", false},      {std::string("a\0b", 3), std::string("a\0c", 3), false},  // not cut at a NUL
    };
    for (const auto& c : cases) EXPECT_EQ(constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
