/*
 * Parses semantic versions and the update feed's JSON into a Release, and names this machine's
 * archive platform. parse_version strips a leading v and any +build suffix, splits dot-separated
 * pre-release identifiers after the first dash and requires exactly three numeric core parts;
 * compare_versions orders two parsed versions by these. parse_feed checks each feed field in turn
 * and stops at the first missing or malformed one, so a returned Release has a parseable,
 * folder-safe version, an http(s) url, a positive size, a 64-digit lower-case hex digest and a
 * 64-byte decoded signature.
 */
#include "updater/release.h"

#include <sys/utsname.h>

#include <cctype>

#include "core/encoding.h"
#include "core/text.h"

namespace lanterna::updater {
namespace {

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // More than 18 digits is refused, so n stays below 10^18 and the multiply below cannot
    // overflow uint64.
    if (s.empty() || s.size() > 18) return std::nullopt;
    // A leading zero is refused unless the part is just "0": "07" fails, "0" gives 0.
    if (s.size() > 1 && s[0] == '0') return std::nullopt;
    std::uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
    }
    return n;
}

// An empty string counts as not numeric.
bool all_digits(const std::string& s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return !s.empty();
}

// Empty pieces are kept: "a..b" gives {"a","","b"} and "" gives {""}, which lets callers reject
// empty identifiers and wrong part counts.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto at = s.find(sep, start);
        out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return out;
}

// A present key whose value is not a string answers nullopt, the same as an absent key.
std::optional<std::string> text_field(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

std::optional<Version> parse_version(std::string_view raw) {
    std::string_view text = raw;
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    // Build metadata is cut before the dash search, so "1.2.3+build-5" has no pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
    std::string_view core = text;
    Version v;
    // Only the first dash splits core from pre-release; later dashes stay inside identifiers, as
    // in "1.0.0-rc-1" whose single identifier is "rc-1".
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        core = text.substr(0, dash);
        v.pre = split(text.substr(dash + 1), '.');
        for (const auto& id : v.pre) {
            if (id.empty()) return std::nullopt;
            for (char c : id)
                if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return std::nullopt;
        }
    }
    auto parts = split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    auto a = parse_number(parts[0]), b = parse_number(parts[1]), c = parse_number(parts[2]);
    if (!a || !b || !c) return std::nullopt;
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    // text keeps the pre-release but neither the v nor build metadata: "v1.2.3-rc.1+x" stores
    // "1.2.3-rc.1".
    v.text = std::string(text);
    return v;
}

std::strong_ordering compare_versions(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; std::is_neq(c)) return c;
    if (auto c = a.minor <=> b.minor; std::is_neq(c)) return c;
    if (auto c = a.patch <=> b.patch; std::is_neq(c)) return c;
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    // With equal cores, the version without a pre-release is greater: 1.0.0 > 1.0.0-rc.1.
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Length first, then text, gives numeric order without conversion for identifiers
            // without leading zeros: "9" < "10" because it is shorter.
            if (auto c = x.size() <=> y.size(); std::is_neq(c)) return c;
            if (auto c = x <=> y; std::is_neq(c)) return c;
        } else if (xn != yn) {
            // A numeric identifier sorts below an alphanumeric one: rc.1 < rc.beta.
            return xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else if (auto c = x <=> y; std::is_neq(c)) {
            return c;
        }
    }
    // When every shared identifier is equal the longer list is greater: 1.0.0-rc < 1.0.0-rc.1.
    return a.pre.size() <=> b.pre.size();
}

std::string platform_key() {
    struct utsname name {};
    std::string machine = uname(&name) == 0 ? name.machine : "x86_64";
    // Both spellings of 64-bit ARM map to one feed key.
    if (machine == "arm64") machine = "aarch64";
    return "linux-" + machine;
}

bool is_safe_version_name(std::string_view version) {
    // A leading dot rules out "." and "..", and the allowed characters exclude '/', so the name
    // stays a single folder inside the root.
    if (version.empty() || version.size() > 64 || version[0] == '.') return false;
    for (char c : version)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '+') return false;
    return true;
}

Result<Release> parse_feed(const Json& feed, const std::string& platform) {
    if (!feed.is_object()) return make_error("The update feed is not a JSON object");
    Release r;
    auto version = text_field(feed, "version");
    // parse_version accepts a leading v, which is then removed so the stored version is "1.2.3",
    // not "v1.2.3".
    if (!version || !parse_version(trim(*version))) return make_error("The update feed has no valid version");
    r.version = trim(*version);
    if (r.version[0] == 'v') r.version.erase(0, 1);
    if (!is_safe_version_name(r.version)) return make_error("The update feed has no valid version");
    r.date = text_field(feed, "date");
    r.notes = text_field(feed, "notes");
    auto platforms = feed.find("platforms");
    if (platforms == feed.end() || !platforms->is_object() || !platforms->contains(platform))
        return make_error("The update feed offers nothing for " + platform);
    // The contains check above means the key is present here.
    const Json& entry = (*platforms)[platform];
    if (!entry.is_object()) return make_error("The update feed entry for " + platform + " is not an object");
    auto url = text_field(entry, "url");
    // rfind at position 0 is a prefix test; any other scheme is refused.
    if (!url || !(url->rfind("https://", 0) == 0 || url->rfind("http://", 0) == 0))
        return make_error("The update feed entry for " + platform + " has no http(s) url");
    r.url = *url;
    auto size = entry.find("size");
    // Read as signed so a negative size is refused before the cast to unsigned; zero is refused
    // too.
    if (size == entry.end() || !size->is_number_integer() || size->get<std::int64_t>() <= 0)
        return make_error("The update feed entry for " + platform + " has no size");
    r.size = std::uint64_t(size->get<std::int64_t>());
    auto sha = text_field(entry, "sha256");
    if (!sha || sha->size() != 64) return make_error("The update feed entry for " + platform + " has no sha256");
    // Lower-cased before the hex check, so an upper-case digest in the feed is accepted and stored
    // lower-case.
    r.sha256 = to_lower_ascii(*sha);
    for (char c : r.sha256)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return make_error("The update feed entry for " + platform + " has no sha256");
    auto sig = text_field(entry, "signature");
    // A missing signature, a failed decode and a length other than 64 bytes all give the same
    // error.
    auto raw = sig ? base64_decode(trim(*sig)) : std::nullopt;
    if (!raw || raw->size() != 64)
        return make_error("The update feed entry for " + platform + " has no Ed25519 signature");
    r.signature = *raw;
    return r;
}

}  // namespace lanterna::updater
