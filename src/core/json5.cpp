/*
 * Parses JSON5 text into the same ordered Json values as strict JSON, using a hand-written
 * recursive descent Parser that reads UTF-8 one code point at a time. peek and decode check each
 * character, advance moves the byte position and keeps the line and column used in every error
 * message, and skip_space runs between tokens to drop white space and both kinds of comment.
 * parse_value dispatches on the first character to the object, array, string, keyword and number
 * readers, which call back into parse_value for nested values under a depth limit. Strings and
 * identifier keys share the escape and surrogate-pair handling, and numbers become signed or
 * unsigned integers when exact and doubles otherwise.
 */
#include "core/json5.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/encoding.h"

namespace lanterna {
namespace {

// A value no code point can take, used to mark end of input so callers compare against it.
constexpr std::uint32_t kEnd = 0xFFFFFFFF;

// The result of decoding at one position; past the end it holds kEnd with length 0, so advance on
// it does nothing.
struct CodePoint {
    std::uint32_t value = kEnd;
    std::size_t length = 0;  // bytes; 0 at the end of input
};

// Unicode line and paragraph separators end a line too, for line comments and for line numbering.
bool is_line_terminator(std::uint32_t c) { return c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029; }

// U+2000 to U+200A are covered by the range in the default branch.
bool is_json5_space(std::uint32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0xA0:
        case 0xFEFF:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_digit(std::uint32_t c) { return c >= '0' && c <= '9'; }

// Identifier characters: ASCII letters, '$', '_', and any non-ASCII character that is not white space.
// The full Unicode letter classes are not checked; unusual keys are accepted rather than refused.
bool is_identifier_start(std::uint32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_';
    // kEnd is excluded explicitly: it is above 0x7F and not white space, so end of input would
    // otherwise pass as an identifier character.
    return c != kEnd && !is_json5_space(c);
}

bool is_identifier_part(std::uint32_t c) { return is_identifier_start(c) || is_digit(c); }

// Encodes one code point in 1 to 4 bytes; for example, U+00E9 becomes 0xC3 0xA9. Callers pass
// values no higher than U+10FFFF.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string describe_character(std::uint32_t c) {
    // Printable ASCII is quoted as is and visible non-ASCII is quoted as UTF-8, while spaces,
    // controls and surrogates are shown as U+XXXX; a tab, for example, shows as U+0009.
    if (c >= 0x21 && c <= 0x7E) return fmt::format("'{}'", static_cast<char>(c));
    if (c >= 0xA0 && !is_json5_space(c) && !(c >= 0xD800 && c <= 0xDFFF)) {
        std::string text = "'";
        append_utf8(text, c);
        return text + "'";
    }
    return fmt::format("U+{:04X}", c);
}

// One parser per input, whose state is the byte position, line, column, nesting depth and a
// pending high surrogate. Each step stops at the first problem and hands back an error value
// naming the position.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    // After the single value only white space and comments may follow; anything else, such as a
    // second value, fails at its own position.
    Result<Json> parse_document() {
        TRY_STATUS(skip_space());
        TRY(auto value, parse_value());
        TRY_STATUS(skip_space());
        TRY(auto next, peek());
        if (next.value != kEnd) return unexpected(next.value);
        return value;
    }

private:
    // --- reading characters ---

    Result<CodePoint> peek() const { return decode(pos_); }

    // Decodes without moving, so callers can look one character ahead, as skip_space and
    // parse_number do.
    Result<CodePoint> decode(std::size_t at) const {
        if (at >= text_.size()) return CodePoint{};
        auto byte = [&](std::size_t k) {
            return static_cast<std::uint32_t>(static_cast<unsigned char>(text_[at + k]));
        };
        std::uint32_t b0 = byte(0);
        if (b0 < 0x80) return CodePoint{b0, 1};
        // The lead byte sets the length: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx gives 4.
        // A stray continuation byte or a byte 0xF8 and above gives 0 and fails, as does a sequence
        // cut off by the end of input.
        std::size_t len = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || at + len > text_.size()) return invalid_utf8();
        std::uint32_t c = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            if ((byte(k) & 0xC0) != 0x80) return invalid_utf8();
            c = (c << 6) | (byte(k) & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by length; for example, 0xC0 0x80 decodes to 0, which is below kMin[2] =
        // 0x80, and is refused as overlong.
        if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return invalid_utf8();
        return CodePoint{c, len};
    }

    // The column counts code points, not bytes. A CR starts a new line and a LF right after it is
    // folded into the same break, so after a CR LF pair the next character sits at column 1 of the
    // next line.
    void advance(const CodePoint& c) {
        if (c.length == 0) return;
        pos_ += c.length;
        bool crlf = c.value == '\n' && after_cr_;
        after_cr_ = c.value == '\r';
        if (crlf) return;
        if (is_line_terminator(c.value)) {
            ++line_;
            column_ = 1;
        } else {
            ++column_;
        }
    }

    Result<CodePoint> next() {
        TRY(auto c, peek());
        advance(c);
        return c;
    }

    // --- errors ---

    std::string where() const { return fmt::format("line {}, column {}", line_, column_); }

    Error unexpected(std::uint32_t c) const {
        // The position reported is where the offending character starts, since it has not been
        // consumed.
        if (c == kEnd) return make_error("Unexpected end of input at " + where());
        return make_error(fmt::format("Unexpected character {} at {}", describe_character(c), where()));
    }

    Error invalid_utf8() const { return make_error("Invalid UTF-8 at " + where()); }

    // Consumes `c` or fails naming what was found instead.
    Status expect(std::uint32_t wanted) {
        TRY(auto c, peek());
        if (c.value != wanted) return unexpected(c.value);
        advance(c);
        return ok_status();
    }

    // --- white space and comments ---

    Status skip_space() {
        for (;;) {
            TRY(auto c, peek());
            if (is_json5_space(c.value)) {
                advance(c);
                continue;
            }
            // A '/' that does not start a comment can never begin a value, so it fails here at its
            // own position.
            if (c.value != '/') return ok_status();
            TRY(auto after, decode(pos_ + 1));
            if (after.value == '/') {
                advance(c);
                advance(after);
                TRY_STATUS(skip_line_comment());
            } else if (after.value == '*') {
                advance(c);
                advance(after);
                TRY_STATUS(skip_block_comment());
            } else {
                return unexpected(c.value);
            }
        }
    }

    Status skip_line_comment() {
        for (;;) {
            TRY(auto c, peek());
            // The terminator is left for the space loop, which counts the line.
            if (c.value == kEnd || is_line_terminator(c.value)) return ok_status();
            advance(c);
        }
    }

    Status skip_block_comment() {
        for (;;) {
            TRY(auto c, next());
            // An unclosed block comment is reported as an unexpected end of input.
            if (c.value == kEnd) return unexpected(kEnd);
            if (c.value != '*') continue;
            TRY(auto slash, peek());
            if (slash.value == '/') {
                advance(slash);
                return ok_status();
            }
        }
    }

    // --- values ---

    Result<Json> parse_value() {
        TRY(auto c, peek());
        switch (c.value) {
            case '{': return parse_object();
            case '[': return parse_array();
            case '"':
            case '\'': {
                TRY(auto text, parse_string());
                return Json(std::move(text));
            }
            // Each keyword is matched letter by letter, so "nulx" fails at the x.
            case 'n': TRY_STATUS(parse_word("null")); return Json(nullptr);
            case 't': TRY_STATUS(parse_word("true")); return Json(true);
            case 'f': TRY_STATUS(parse_word("false")); return Json(false);
            default: break;
        }
        // 'I' and 'N' lead to Infinity and NaN, and '.' leads to a fraction with no integer part,
        // such as .5.
        if (c.value == '+' || c.value == '-' || c.value == '.' || c.value == 'I' || c.value == 'N' || is_digit(c.value))
            return parse_number();
        return unexpected(c.value);
    }

    Status parse_word(std::string_view word) {
        for (char w : word) TRY_STATUS(expect(static_cast<unsigned char>(w)));
        return ok_status();
    }

    Status enter() {
        // The depth is raised before the check, so with a limit of N the (N+1)th nested opening
        // bracket fails; on that failure the whole parse is abandoned and the count is not
        // restored.
        if (++depth_ > kJson5MaxDepth)
            return make_error(fmt::format("Nesting deeper than {} levels at {}", kJson5MaxDepth, where()));
        return ok_status();
    }

    Result<Json> parse_object() {
        TRY_STATUS(enter());
        TRY_STATUS(expect('{'));
        Json object = Json::object();
        TRY_STATUS(skip_space());
        TRY(auto c, peek());
        if (c.value == '}') {
            advance(c);
            // Each successful return from an object or an array lowers the depth again, matching
            // enter.
            --depth_;
            return object;
        }
        for (;;) {
            TRY(auto key, parse_key());
            TRY_STATUS(skip_space());
            TRY_STATUS(expect(':'));
            TRY_STATUS(skip_space());
            TRY(auto value, parse_value());
            // A repeated key overwrites the earlier value.
            object[key] = std::move(value);
            TRY_STATUS(skip_space());
            TRY(auto sep, next_if_any());
            if (sep.value == '}') break;
            if (sep.value != ',') return unexpected(sep.value);
            TRY_STATUS(skip_space());
            TRY(auto close, peek());
            // A comma may be followed directly by the closing brace, so {a:1,} is accepted, while
            // {,} fails in parse_key.
            if (close.value == '}') {
                advance(close);
                break;
            }
        }
        --depth_;
        return object;
    }

    Result<Json> parse_array() {
        TRY_STATUS(enter());
        TRY_STATUS(expect('['));
        Json array = Json::array();
        TRY_STATUS(skip_space());
        TRY(auto c, peek());
        if (c.value == ']') {
            advance(c);
            --depth_;
            return array;
        }
        for (;;) {
            TRY(auto value, parse_value());
            array.push_back(std::move(value));
            TRY_STATUS(skip_space());
            TRY(auto sep, next_if_any());
            if (sep.value == ']') break;
            // For example, [1 2] fails on the 2, reported where it stands.
            if (sep.value != ',') return unexpected(sep.value);
            TRY_STATUS(skip_space());
            TRY(auto close, peek());
            if (close.value == ']') {
                advance(close);
                break;
            }
        }
        --depth_;
        return array;
    }

    // Reads a separator candidate; a wrong one is reported at its own position, so it is not consumed.
    Result<CodePoint> next_if_any() {
        TRY(auto c, peek());
        if (c.value == ',' || c.value == '}' || c.value == ']') advance(c);
        return c;
    }

    Result<std::string> parse_key() {
        TRY(auto c, peek());
        if (c.value == '"' || c.value == '\'') return parse_string();
        if (!is_identifier_start(c.value) && c.value != '\\') return unexpected(c.value);
        std::string key;
        for (bool first = true;; first = false) {
            TRY(auto part, peek());
            if (part.value == '\\') {
                advance(part);
                TRY_STATUS(expect('u'));
                TRY(auto code, read_hex(4));
                append_code_unit(key, code);
                continue;
            }
            // first turns false after any character, an escape included, so digits are allowed
            // only after the start.
            if (!(first ? is_identifier_start(part.value) : is_identifier_part(part.value))) break;
            flush_high(key);
            // Raw characters are copied as their original UTF-8 bytes.
            key.append(text_.substr(pos_, part.length));
            advance(part);
        }
        flush_high(key);
        return key;
    }

    Result<std::uint32_t> read_hex(int digits) {
        std::uint32_t value = 0;
        for (int i = 0; i < digits; ++i) {
            TRY(auto c, peek());
            // Non-ASCII characters are never hex digits, so hex_digit_value is only asked about
            // ASCII.
            int v = c.value < 0x80 ? hex_digit_value(static_cast<char>(c.value)) : -1;
            if (v < 0) return unexpected(c.value);
            advance(c);
            value = value * 16 + static_cast<std::uint32_t>(v);
        }
        return value;
    }

    // A \u escape: joins a surrogate pair; a lone surrogate becomes U+FFFD so the text stays valid UTF-8.
    void append_code_unit(std::string& out, std::uint32_t unit) {
        if (pending_high_ && unit >= 0xDC00 && unit <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((*pending_high_ - 0xD800) << 10) + (unit - 0xDC00));
            pending_high_.reset();
            return;
        }
        flush_high(out);
        // A high surrogate waits for the next escape; if anything else comes first, flush_high
        // writes U+FFFD in its place.
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            pending_high_ = unit;
            return;
        }
        append_utf8(out, unit >= 0xDC00 && unit <= 0xDFFF ? 0xFFFD : unit);
    }

    void flush_high(std::string& out) {
        if (pending_high_) append_utf8(out, 0xFFFD);
        pending_high_.reset();
    }

    Result<std::string> parse_string() {
        // The opening quote is kept so that only the same kind closes the string; the other kind
        // is ordinary text, as in 'say "hi"'.
        TRY(auto quote, next());
        pending_high_.reset();
        std::string out;
        for (;;) {
            TRY(auto c, peek());
            // A raw CR or LF ends the string with an error, but U+2028 and U+2029 are allowed
            // unescaped.
            if (c.value == kEnd || c.value == '\n' || c.value == '\r')
                return make_error("Unterminated string at " + where());
            if (c.value == quote.value) {
                advance(c);
                flush_high(out);
                return out;
            }
            if (c.value != '\\') {
                flush_high(out);
                out.append(text_.substr(pos_, c.length));
                advance(c);
                continue;
            }
            advance(c);
            TRY_STATUS(parse_escape(out));
        }
    }

    Status parse_escape(std::string& out) {
        TRY(auto c, peek());
        if (c.value == 'u') {
            advance(c);
            TRY(auto unit, read_hex(4));
            append_code_unit(out, unit);
            return ok_status();
        }
        flush_high(out);
        if (c.value == kEnd) return make_error("Unterminated string at " + where());
        // A backslash before a line break adds nothing to the string; for a CR followed by a LF,
        // both are consumed.
        if (is_line_terminator(c.value)) {  // line continuation
            advance(c);
            if (c.value == '\r') {
                TRY(auto lf, peek());
                if (lf.value == '\n') advance(lf);
            }
            return ok_status();
        }
        if (c.value == 'x') {
            advance(c);
            TRY(auto value, read_hex(2));
            // The two hex digits name a code point up to U+00FF, so \xE9 adds the two UTF-8 bytes
            // of U+00E9, not the single byte 0xE9.
            append_utf8(out, value);
            return ok_status();
        }
        if (c.value == '0') {
            advance(c);
            TRY(auto after, peek());
            // \0 gives a NUL only when no digit follows; \01 and \1 to \9 are refused.
            if (is_digit(after.value)) return unexpected(after.value);
            out += '\0';
            return ok_status();
        }
        if (is_digit(c.value)) return unexpected(c.value);
        switch (c.value) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'v': out += '\v'; break;
            default: out.append(text_.substr(pos_, c.length)); break;  // \' \" \\ \/ and any other character
        }
        advance(c);
        return ok_status();
    }

    // --- numbers ---

    Result<Json> parse_number() {
        bool negative = false;
        TRY(auto c, peek());
        // The sign is consumed here and kept out of the lexeme read later; a sign before NaN is
        // accepted and dropped.
        if (c.value == '+' || c.value == '-') {
            negative = c.value == '-';
            advance(c);
            TRY(auto after, peek());
            c = after;
        }
        if (c.value == 'I') {
            TRY_STATUS(parse_word("Infinity"));
            double inf = std::numeric_limits<double>::infinity();
            return Json(negative ? -inf : inf);
        }
        if (c.value == 'N') {
            TRY_STATUS(parse_word("NaN"));
            return Json(std::numeric_limits<double>::quiet_NaN());
        }
        if (c.value == '0') {
            // Looks one past the '0' without consuming it, so a plain 0 or 0.5 still goes to
            // parse_decimal.
            TRY(auto x, decode(pos_ + 1));
            if (x.value == 'x' || x.value == 'X') {
                advance(c);
                advance(x);
                return parse_hex(negative);
            }
        }
        return parse_decimal(negative);
    }

    Result<Json> parse_hex(bool negative) {
        std::uint64_t value = 0;
        double wide = 0;
        bool overflow = false;
        int digits = 0;
        for (;; ++digits) {
            TRY(auto c, peek());
            int v = c.value < 0x80 ? hex_digit_value(static_cast<char>(c.value)) : -1;
            if (v < 0) {
                if (digits == 0) return unexpected(c.value);
                break;
            }
            advance(c);
            // Once value exceeds max >> 4, one more digit would overflow 64 bits, so the rest goes
            // into a double: 16 hex digits still fit, and a 17th significant digit switches over.
            if (!overflow && value > (std::numeric_limits<std::uint64_t>::max() >> 4)) {
                overflow = true;
                wide = static_cast<double>(value);
            }
            if (overflow)
                wide = wide * 16 + v;
            else
                value = value * 16 + static_cast<std::uint64_t>(v);
        }
        // An overflowed hex value loses exactness; smaller ones go through integer_json, as
        // decimals do.
        if (overflow) return Json(negative ? -wide : wide);
        return integer_json(value, negative);
    }

    // Non-negative values up to INT64_MAX stay signed and larger ones become unsigned; negative
    // values fit as low as -2^63 and become a negative double beyond that. For example, magnitude
    // 5 with negative set computes 0 - 5, which wraps as unsigned and casts back to -5.
    static Json integer_json(std::uint64_t magnitude, bool negative) {
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        if (!negative) {
            if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return Json(static_cast<std::int64_t>(magnitude));
            return Json(magnitude);
        }
        // -0 becomes integer zero, not a negative zero double.
        if (magnitude == 0) return Json(std::int64_t{0});
        if (magnitude <= kMinMagnitude) return Json(static_cast<std::int64_t>(0 - magnitude));
        return Json(-static_cast<double>(magnitude));
    }

    Status digits(bool required) {
        TRY(auto c, peek());
        // When required is false, having no digits is fine, which lets "5." end right after the
        // dot.
        if (!is_digit(c.value)) return required ? Status(unexpected(c.value)) : ok_status();
        while (is_digit(c.value)) {
            advance(c);
            TRY(auto after, peek());
            c = after;
        }
        return ok_status();
    }

    Result<Json> parse_decimal(bool negative) {
        // Taken after any sign, so the lexeme never holds one and negation happens at the end.
        std::size_t start = pos_;
        bool integral = true;
        bool negative_exponent = false;
        TRY(auto c, peek());
        bool has_int = is_digit(c.value);
        if (c.value == '0') {
            advance(c);
            TRY(auto after, peek());
            if (is_digit(after.value)) return unexpected(after.value);  // no leading zeros
        } else if (has_int) {
            TRY_STATUS(digits(true));
        }
        TRY(auto dot, peek());
        if (dot.value == '.') {
            integral = false;
            advance(dot);
            // At least one side of the dot needs a digit: ".5" and "5." pass, while a lone "."
            // fails.
            TRY_STATUS(digits(!has_int));
        } else if (!has_int) {
            // With neither digits nor a dot, as after a bare "-", the parse fails on whatever
            // follows.
            return unexpected(dot.value);
        }
        TRY(auto e, peek());
        if (e.value == 'e' || e.value == 'E') {
            integral = false;
            advance(e);
            TRY(auto sign, peek());
            if (sign.value == '+' || sign.value == '-') {
                negative_exponent = sign.value == '-';
                advance(sign);
            }
            TRY_STATUS(digits(true));
        }
        std::string_view lexeme = text_.substr(start, pos_ - start);
        // Integers with no dot and no exponent become int64 or uint64; a magnitude above 2^64 - 1
        // fails from_chars and falls through to a double.
        if (integral) {
            std::uint64_t magnitude = 0;
            auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), magnitude);
            if (ec == std::errc() && end == lexeme.data() + lexeme.size()) return integer_json(magnitude, negative);
        }
        // from_chars does not take "5." or ".5" in every library; give it the canonical form.
        std::string canonical;
        // For example, ".5" becomes "0.5" and "5.e3" becomes "5.0e3".
        if (!lexeme.empty() && lexeme.front() == '.') canonical += '0';
        for (std::size_t i = 0; i < lexeme.size(); ++i) {
            canonical += lexeme[i];
            bool dot_before_end =
                lexeme[i] == '.' && (i + 1 == lexeme.size() || lexeme[i + 1] == 'e' || lexeme[i + 1] == 'E');
            if (dot_before_end) canonical += '0';
        }
        double value = 0;
        auto [end, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
        // For example, 1e400 becomes Infinity and 1e-400 becomes 0.
        if (ec == std::errc::result_out_of_range) {
            // Past the range of a double: JavaScript gives Infinity (or zero for tiny values).
            value = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc()) {
            return make_error("Invalid number at " + where());
        }
        return Json(negative ? -value : value);
    }

    std::string_view text_;
    // Byte offset into text_ of the next unread character.
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    // Line and column are both 1-based; the column counts code points.
    std::size_t column_ = 1;
    // Set after a CR so that a LF right after it is not counted as a second line break.
    bool after_cr_ = false;
    // The number of objects and arrays currently open, checked by enter.
    std::size_t depth_ = 0;
    std::optional<std::uint32_t> pending_high_;
};

}  // namespace

Result<Json> parse_json5(std::string_view text) {
    try {
        // A fresh Parser per call, so no position or surrogate state carries over between
        // documents.
        return Parser(text).parse_document();
    } catch (const std::exception& e) {
        // Only allocation failures can get here.
        return make_error(e.what());
    }
}

// Only float values can be NaN or infinite, so the walk checks those and descends into arrays and
// objects, stopping at the first hit. Parsed Infinity and NaN are stored as doubles, as are
// numbers too large for a double, so any of these makes the result true.
bool has_non_finite_number(const Json& value) {
    if (value.is_number_float()) return !std::isfinite(value.get<double>());
    if (value.is_structured()) {
        for (const auto& item : value)
            if (has_non_finite_number(item)) return true;
    }
    return false;
}

}  // namespace lanterna
