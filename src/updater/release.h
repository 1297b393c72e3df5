#pragma once
// What an update feed offers and how versions compare. The feed is JSON:
//   {version, date, notes, platforms: {"linux-x86_64": {url, size, sha256, signature}}}
// where signature is the base64 Ed25519 signature over the archive's bytes.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::updater {

// major.minor.patch with an optional pre-release ("-rc.1"); build metadata ("+x") is ignored.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;
    std::string text;
};

std::optional<Version> parse_version(std::string_view text);
// Semantic-version precedence: a pre-release sorts before its release; numeric identifiers compare as numbers.
std::strong_ordering compare_versions(const Version& a, const Version& b);

struct Release {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> notes;
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;     // lower-case hexadecimal
    std::string signature;  // 64 raw bytes
};

// The platform key of this build's archives ("linux-x86_64", "linux-aarch64").
std::string platform_key();

// The release a feed offers for `platform`; errors name what is missing or malformed.
Result<Release> parse_feed(const Json& feed, const std::string& platform);

// Folder names are versions: refuse anything that could leave the install root.
bool is_safe_version_name(std::string_view version);

}  // namespace lanterna::updater
