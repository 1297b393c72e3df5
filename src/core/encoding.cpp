/*
 * Converts between bytes and text forms: percent-encoding with a lenient and a strict decoder,
 * Base64 through OpenSSL's block functions, and HTML entity escaping. Base64 input is checked for
 * alphabet and padding position before OpenSSL sees it. Both Base64 directions work in slices so
 * that each OpenSSL call gets a length that fits in int. Decoding then cuts off the zero bytes
 * OpenSSL produces for padding.
 */
#include "core/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <utility>

namespace lanterna {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

// The escape at `text[i]` ('%' there), or -1 when it is cut short or not hexadecimal.
int escape_at(std::string_view text, std::size_t i) {
    // Two characters must follow the '%'. Example: for the text "%4" (size 2), i + 2 = 2 reaches
    // the size, so the result is -1.
    if (i + 2 >= text.size()) return -1;
    int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// OpenSSL reads any '=' as a zero digit, so where padding may stand is checked here.
bool well_formed_base64(std::string_view text) {
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (base64_char(text[i])) continue;
        // '=' may stand only in the last two places, and in the next-to-last place only when the
        // last is also '='. Example: "ab==" and "abc=" pass, while "ab=c" fails.
        if (text[i] != '=' || i + 2 < text.size()) return false;
        if (i + 2 == text.size() && text.back() != '=') return false;
    }
    return true;
}

// OpenSSL counts lengths in int; larger bodies go through in slices.
constexpr std::size_t kEncodeSlice = 3 * 16384;
// Both slice sizes are whole groups (3 bytes in, 4 characters out). So only the last slice can
// carry padding, and the slice outputs join without gaps.
constexpr std::size_t kDecodeSlice = 4 * 16384;

}  // namespace

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Example: "a b/c" with also_kept "/" gives "a%20b/c".
std::string percent_encode(std::string_view text, std::string_view also_kept) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (unreserved(c) || also_kept.find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kUpperHex[c >> 4]);
            out.push_back(kUpperHex[c & 15]);
        }
    }
    return out;
}

// A '%' with a bad or cut-short escape is copied as a literal '%', and the characters after it are
// read normally. Example: "%zz" stays "%zz".
std::string percent_decode(std::string_view text, PlusSign plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%') {
            if (int byte = escape_at(text, i); byte >= 0) {
                out.push_back(static_cast<char>(byte));
                i += 2;
                continue;
            }
        }
        // An escaped "%2B" skips this line through the continue above, so it stays '+' even in
        // space mode.
        out.push_back(plus == PlusSign::space && text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

// Unlike percent_decode, a single bad escape fails the whole text.
std::optional<std::string> percent_decode_strict(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        int byte = escape_at(text, i);
        if (byte < 0) return std::nullopt;
        out.push_back(static_cast<char>(byte));
        i += 2;
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    // Room for the terminating NUL OpenSSL writes after the last block.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kEncodeSlice) {
        auto slice = bytes.substr(at, kEncodeSlice);
        // Each call returns the characters it wrote, not counting its NUL, so the next slice
        // writes over that NUL. Example: 5 input bytes reserve (5 + 2) / 3 * 4 = 8 characters plus
        // one.
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            reinterpret_cast<const unsigned char*>(slice.data()),
                                                            static_cast<int>(slice.size())));
    }
    out.resize(written);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, LineBreaks breaks) {
    std::string unwrapped;
    // Line breaks are removed only when the caller asks, and the copy is made only when there is a
    // break to remove.
    if (breaks == LineBreaks::skip && text.find_first_of("\r\n") != std::string_view::npos) {
        unwrapped.reserve(text.size());
        std::copy_if(text.begin(), text.end(), std::back_inserter(unwrapped),
                     [](char c) { return c != '\r' && c != '\n'; });
        text = unwrapped;
    }
    if (!well_formed_base64(text)) return std::nullopt;
    // Three bytes per four characters, plus one spare byte.
    std::string out(text.size() / 4 * 3 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < text.size(); at += kDecodeSlice) {
        auto slice = text.substr(at, kDecodeSlice);
        int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                reinterpret_cast<const unsigned char*>(slice.data()), static_cast<int>(slice.size()));
        // OpenSSL reports invalid input with a negative count.
        if (n < 0) return std::nullopt;
        written += static_cast<std::size_t>(n);
    }
    // OpenSSL counts the padding as zero bytes.
    std::size_t padding =
        static_cast<std::size_t>(std::count(text.end() - std::min<std::size_t>(2, text.size()), text.end(), '='));
    out.resize(written - padding);
    return out;
}

std::string html_escape(std::string_view text) {
    static constexpr std::pair<char, std::string_view> kEntities[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A linear search over the five escaped characters; all other bytes, including non-ASCII
        // ones, are copied as they are.
        auto entity = std::find_if(std::begin(kEntities), std::end(kEntities), [c](auto& e) { return e.first == c; });
        if (entity == std::end(kEntities))
            out.push_back(c);
        else
            out += entity->second;
    }
    return out;
}

}  // namespace lanterna
