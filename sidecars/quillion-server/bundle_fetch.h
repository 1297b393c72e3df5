#pragma once
// Reading a bundle from a URL a caller hands in, without letting that URL reach into the machine's own network:
// the host is resolved once, every address must be public (or be this very server), and the connection is pinned
// to the checked address, so a second, different DNS answer cannot redirect it. No redirects to another origin,
// a size limit and a time limit.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"

struct sockaddr;

namespace lanterna::server_program {

struct BundleUrl {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written, lower-case, without IPv6 brackets
    std::uint16_t port = 0;
    std::string path;            // "/" when empty
    std::string query;           // without '?'
    std::string origin() const;  // "scheme://host[:port]" (default ports left out, IPv6 in brackets)
    std::string text() const;    // the whole URL again
};

// "Invalid bundle URL." / "Bundle URL must use http(s)." / "Bundle URL must not carry a user name or password.".
Result<BundleUrl> parse_bundle_url(std::string_view text);

// "/b/{id}" becomes "/b/{id}/data"; `format=json` is added when the query has no `format`.
void point_at_bundle_data(BundleUrl& url);

// The id in "[/w/{ws}]/b/{id}" or "[/w/{ws}]/b/{id}/data", none for any other path.
std::optional<std::string> bundle_id_in_path(std::string_view path);

// Public unicast: not private, loopback, link-local, unique-local, multicast, unspecified, documentation or
// reserved, for IPv4 and IPv6 (IPv4-mapped and -embedded IPv6 judged by their IPv4 address).
bool is_public_address(const sockaddr* address);
// The same for a numeric address text; false for anything that is not one.
bool is_public_address_text(std::string_view text);

struct FetchOptions {
    std::chrono::milliseconds timeout{20000};
    std::size_t max_bytes = 8 * 1024 * 1024;
    std::uint16_t own_port = 0;  // this server's port: a local address there is this server
    bool trusted = false;        // the configured bundle service: no address check
};

struct Fetched {
    std::string body;
};
struct ThisServer {};  // the URL leads back to this server: read the bundle from its own store
struct FetchRefusal {
    int status;  // 400 for the caller's URL, 502 for what the far side did
    std::string code;
    std::string message;
};
using FetchOutcome = std::variant<Fetched, ThisServer, FetchRefusal>;

FetchOutcome fetch_bundle_url(const BundleUrl& url, const FetchOptions& options);

}  // namespace lanterna::server_program
