/*
 * Turns a caller's bundle URL into a checked download. parse_bundle_url normalizes the URL with
 * curl's URL parser, point_at_bundle_data steers a /b/{id} link to its JSON data, and
 * fetch_bundle_url downloads it. Unless options.trusted is set, each hop does three things: it
 * resolves the host, refuses the URL if any address fails is_public_address, and pins curl to the
 * first checked address. It returns ThisServer instead when a local address is reached on
 * own_port. open_public_socket repeats the address check when curl connects. Redirects are
 * followed by hand, within one origin, under one shared deadline and a byte cap kept by on_body.
 */
#include "quillion-server/bundle_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/text.h"
#include "quillion-server/bundle_format.h"

namespace lanterna::server_program {
namespace {

// Owns a curl URL handle for the length of one parse. get copies a part out and frees curl's
// buffer. It gives none when the part is absent or curl reports an error, so callers can test for
// presence with the optional.
struct UrlHandle {
    CURLU* url = curl_url();
    ~UrlHandle() { curl_url_cleanup(url); }
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(url, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
        std::string text(out);
        curl_free(out);
        return text;
    }
};

bool public_v4(std::uint32_t a) {  // host byte order
    auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8)       // "this" network, unspecified
             || in(0x0A000000, 8)    // 10/8
             || in(0x64400000, 10)   // 100.64/10 carrier-grade NAT
             || in(0x7F000000, 8)    // loopback
             || in(0xA9FE0000, 16)   // link-local (cloud metadata lives here)
             || in(0xAC100000, 12)   // 172.16/12
             || in(0xC0000000, 24)   // 192.0.0/24 protocol assignments
             || in(0xC0000200, 24)   // 192.0.2/24 documentation
             || in(0xC0A80000, 16)   // 192.168/16
             || in(0xC6120000, 15)   // 198.18/15 benchmarking
             || in(0xC6336400, 24)   // 198.51.100/24 documentation
             || in(0xCB007100, 24)   // 203.0.113/24 documentation
             || in(0xE0000000, 4)    // multicast
             || in(0xF0000000, 4));  // reserved and broadcast
}

// Reads four bytes as a big-endian IPv4 value in host order, the form public_v4 expects. It is
// used for an IPv4 address carried inside an IPv6 one.
std::uint32_t v4_at(const unsigned char* bytes) {
    return (std::uint32_t(bytes[0]) << 24) | (std::uint32_t(bytes[1]) << 16) | (std::uint32_t(bytes[2]) << 8) |
           std::uint32_t(bytes[3]);
}

// Takes the 16 raw bytes of an IPv6 address in network order. Forms that carry an IPv4 address are
// judged by that address, so a blocked IPv4 range cannot be reached by writing it as IPv6. The
// remaining tests reject non-global prefixes, and everything else counts as public.
bool public_v6(const unsigned char* b) {
    static const unsigned char zero[16] = {0};
    // ::/96 holds the unspecified and loopback addresses and the old IPv4-compatible form: never public.
    if (std::memcmp(b, zero, 12) == 0) return false;
    // IPv4-mapped ::ffff:a.b.c.d and the NAT64 prefix 64:ff9b::/96 reach an IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const unsigned char nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
    // Both prefixes keep the IPv4 address in the last four bytes.
    if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) return public_v4(v4_at(b + 12));
    // 6to4 keeps its IPv4 address right after the two prefix bytes, in bytes 2 to 5.
    if (b[0] == 0x20 && b[1] == 0x02) return public_v4(v4_at(b + 2));                    // 6to4 2002::/16
    if ((b[0] & 0xfe) == 0xfc) return false;                                             // unique-local fc00::/7
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;                             // link-local fe80::/10
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;                             // site-local fec0::/10
    if (b[0] == 0xff) return false;                                                      // multicast
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;      // documentation
    if (b[0] == 0x01 && b[1] == 0x00 && std::memcmp(b + 2, zero, 6) == 0) return false;  // discard 100::/64
    return true;
}

// Loopback, or an address of one of this machine's interfaces.
bool is_local_address(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        auto a = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
        if ((a >> 24) == 127 || a == 0) return true;
    } else if (address->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr;
        static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char any[16] = {0};
        if (std::memcmp(b, loop, 16) == 0 || std::memcmp(b, any, 16) == 0) return true;
    } else {
        // An address of any other family can never be this server.
        return false;
    }
    // Compares the address with every interface address of the same family. If the interface list
    // cannot be read, the address counts as not local, so the URL is not taken for this server.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (auto* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != address->sa_family) continue;
        if (address->sa_family == AF_INET)
            found = reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr ==
                    reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr;
        else
            found = std::memcmp(reinterpret_cast<sockaddr_in6*>(it->ifa_addr)->sin6_addr.s6_addr,
                                reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr, 16) == 0;
    }
    freeifaddrs(list);
    return found;
}

// Gives the text form for messages and for curl's resolve pin. An unknown family leaves the zeroed
// buffer, which yields an empty string.
std::string address_text(const sockaddr* address) {
    char buffer[INET6_ADDRSTRLEN] = {0};
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, buffer, sizeof buffer);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, buffer, sizeof buffer);
    return buffer;
}

// True when the host is already a numeric IPv4 or IPv6 address, which curl does not look up. The
// buffer is sized for the larger IPv6 form.
bool is_address_literal(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// curl_global_init runs once per process, however many fetches start, concurrent ones included,
// because std::call_once serializes the first call.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Per-request state shared with both curl callbacks through their user pointer. It holds the body
// so far with its byte limit, and the flags the callbacks set. Those flags let fetch_bundle_url
// tell a size or address refusal apart from other curl errors.
struct Transfer {
    std::string body;
    std::size_t limit = 0;
    bool too_large = false;
    bool refused_address = false;
    std::string refused_text;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // Returning a count other than the one handed in makes curl abort the transfer, and too_large
    // records why. With a limit of 10 and 8 bytes held, a 3-byte chunk gives 11 > 10, and the
    // transfer stops.
    if (transfer->body.size() + size * count > transfer->limit) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, size * count);
    return size * count;
}

// The last word on where the connection goes: whatever curl was told, a socket to a non-public address is never
// opened.
curl_socket_t open_public_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(user);
    // Only the primary connection socket is allowed, and only to a public address. curl passes the
    // address it is about to connect to, so a pinned or literal address is checked once more here.
    if (purpose != CURLSOCKTYPE_IPCXN || !is_public_address(&address->addr)) {
        transfer->refused_address = true;
        transfer->refused_text = address_text(&address->addr);
        return CURL_SOCKET_BAD;
    }
    // The socket uses the family, type and protocol curl chose, and curl takes it over from here.
    return ::socket(address->family, address->socktype, address->protocol);
}

// A 502 means the URL was acceptable but loading from it failed.
FetchRefusal failed(const BundleUrl& url, const std::string& why) {
    return {502, "bundle_fetch_failed", fmt::format("Failed to load bundle from {}: {}", url.text(), why)};
}

// A 400 means the caller's URL itself leads somewhere not allowed. The message names the address
// that was refused.
FetchRefusal refused(const BundleUrl& url, const std::string& address) {
    return {400, "bundle_url_refused",
            fmt::format("The bundle URL {} leads to {}, a private, local or reserved address; only public addresses "
                        "are fetched.",
                        url.text(), address)};
}

// Lists every address the host resolved to, each with its public verdict. It also records whether
// any of them is this server's own listening address.
struct Resolved {
    std::vector<std::pair<std::string, bool>> addresses;  // text, public
    bool this_server = false;
};

// Resolves host and port to stream addresses of any family. A local address counts as this server
// only when own_port is set and equals the URL's port. A local service on another port is
// therefore left to the public check, which refuses it.
Result<Resolved> resolve(const BundleUrl& url, std::uint16_t own_port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = getaddrinfo(url.host.c_str(), std::to_string(url.port).c_str(), &hints, &list);
    if (rc != 0) return make_error(fmt::format("cannot resolve {}: {}", url.host, gai_strerror(rc)));
    Resolved out;
    for (auto* it = list; it; it = it->ai_next) {
        if (own_port != 0 && url.port == own_port && is_local_address(it->ai_addr)) out.this_server = true;
        out.addresses.emplace_back(address_text(it->ai_addr), is_public_address(it->ai_addr));
    }
    freeaddrinfo(list);
    // An empty list without an error from getaddrinfo is still a failure, so front() in
    // fetch_bundle_url never sees an empty list.
    if (out.addresses.empty()) return make_error(fmt::format("cannot resolve {}: no address", url.host));
    return out;
}

}  // namespace

std::string BundleUrl::origin() const {
    bool plain_port = (scheme == "http" && port == 80) || (scheme == "https" && port == 443);
    std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return plain_port ? fmt::format("{}://{}", scheme, shown) : fmt::format("{}://{}:{}", scheme, shown, port);
}

std::string BundleUrl::text() const { return origin() + path + (query.empty() ? "" : "?" + query); }

// curl is told to accept any scheme, so a non-http scheme gets its own message instead of "Invalid
// bundle URL.". An IPv6 zone id is refused. CURLU_DEFAULT_PORT fills in 80 or 443 when the URL
// gives no port, so port is always set before origin() compares it.
Result<BundleUrl> parse_bundle_url(std::string_view text) {
    auto trimmed = trim(text);
    UrlHandle h;
    if (!h.url || trimmed.empty() ||
        curl_url_set(h.url, CURLUPART_URL, trimmed.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return make_error("Invalid bundle URL.");
    BundleUrl out;
    out.scheme = to_lower_ascii(h.get(CURLUPART_SCHEME).value_or(""));
    if (out.scheme != "http" && out.scheme != "https") return make_error("Bundle URL must use http(s).");
    if (h.get(CURLUPART_USER) || h.get(CURLUPART_PASSWORD))
        return make_error("Bundle URL must not carry a user name or password.");
    auto host = h.get(CURLUPART_HOST);
    if (!host || host->empty() || h.get(CURLUPART_ZONEID)) return make_error("Invalid bundle URL.");
    out.host = to_lower_ascii(*host);
    if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']')
        out.host = out.host.substr(1, out.host.size() - 2);
    auto port = h.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!port) return make_error("Invalid bundle URL.");
    // atoi gives 0 for non-numeric text, and the range check rejects that along with anything
    // above 65535.
    int number = std::atoi(port->c_str());
    if (number <= 0 || number > 65535) return make_error("Invalid bundle URL.");
    out.port = static_cast<std::uint16_t>(number);
    // An absent or empty path becomes "/", so text() always has a path after the origin.
    out.path = h.get(CURLUPART_PATH).value_or("/");
    if (out.path.empty()) out.path = "/";
    out.query = h.get(CURLUPART_QUERY).value_or("");
    return out;
}

// Only a path that bundle_id_in_path accepts is changed. The query is split on '&', and each piece
// is tested for a bare format or format=.... So /b/abcdefgh?x=1 becomes
// /b/abcdefgh/data?x=1&format=json, while a query holding format=html keeps that value.
void point_at_bundle_data(BundleUrl& url) {
    auto id = bundle_id_in_path(url.path);
    if (id && !ends_with(url.path, "/data")) url.path += "/data";
    bool has_format = false;
    std::size_t start = 0;
    // An empty query skips the loop entirely. Otherwise the break after the last piece ends it.
    while (start <= url.query.size() && !url.query.empty()) {
        auto amp = url.query.find('&', start);
        auto pair = url.query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        has_format |= pair == "format" || starts_with(pair, "format=");
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    if (id && !has_format) url.query += (url.query.empty() ? "" : "&") + std::string("format=json");
}

// A /w/{ws} prefix is cut off up to the next slash, so /w/main/b/{id}/data and /b/{id} give the
// same id. /w/main with no further slash gives none. One trailing slash after the id is allowed.
// What remains must pass is_bundle_id, so /b/x/y gives none.
std::optional<std::string> bundle_id_in_path(std::string_view path) {
    if (starts_with(path, "/w/")) {
        auto next = path.find('/', 3);
        if (next == std::string_view::npos) return std::nullopt;
        path.remove_prefix(next);
    }
    if (!starts_with(path, "/b/")) return std::nullopt;
    path.remove_prefix(3);
    if (ends_with(path, "/data")) path.remove_suffix(5);
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (!is_bundle_id(path)) return std::nullopt;
    return std::string(path);
}

// A null pointer, or any family other than IPv4 and IPv6, is never public.
bool is_public_address(const sockaddr* address) {
    if (!address) return false;
    if (address->sa_family == AF_INET)
        return public_v4(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6)
        return public_v6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
    return false;
}

// inet_pton needs a NUL-terminated string, hence the copy. The text is tried as IPv4 first, then
// as IPv6, and a host name is never public.
bool is_public_address_text(std::string_view text) {
    std::string copy(text);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, copy.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        return is_public_address(reinterpret_cast<sockaddr*>(&v4));
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, copy.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        return is_public_address(reinterpret_cast<sockaddr*>(&v6));
    }
    return false;
}

// Each loop round is one request. A same-origin redirect replaces url and goes round again, so the
// deadline, computed once here, covers all hops together.
FetchOutcome fetch_bundle_url(const BundleUrl& start, const FetchOptions& options) {
    global_init();
    BundleUrl url = start;
    auto deadline = std::chrono::steady_clock::now() + options.timeout;
    // At most four requests are made; a chain of four redirects ends with "too many redirects".
    for (int hop = 0; hop < 4; ++hop) {
        std::string pinned;
        if (!options.trusted) {
            auto resolved = resolve(url, options.own_port);
            if (!resolved) return failed(url, resolved.error());
            // ThisServer is checked before the public test, because this server's own local
            // address would otherwise be refused.
            if (resolved->this_server) return ThisServer{};
            // Every resolved address must be public, not just the first, so a host with one public
            // and one private address is refused.
            for (const auto& [text, is_public] : resolved->addresses)
                if (!is_public) return refused(url, text);
            // The pin has curl's host:port:address form, with brackets around an IPv6 address, so
            // curl connects only to this checked address.
            const auto& first = resolved->addresses.front().first;
            pinned = fmt::format("{}:{}:{}", url.host, url.port,
                                 first.find(':') != std::string::npos ? "[" + first + "]" : first);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Zero or less means earlier hops used up the whole time limit.
        if (left.count() <= 0) return failed(url, fmt::format("no answer within {} ms", options.timeout.count()));

        // A fresh handle is made for each hop, and the unique_ptr frees it on every return path.
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
        if (!curl) return failed(url, "the HTTP client is unavailable");
        Transfer transfer;
        transfer.limit = options.max_bytes;
        curl_slist* resolve_list = nullptr;
        curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
        std::string target = url.text();
        char error_text[CURL_ERROR_SIZE] = {0};
        CURL* h = curl.get();
        curl_easy_setopt(h, CURLOPT_URL, target.c_str());
        // Keeps curl from using signals for its timeouts, which could interfere with other threads
        // of the server.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        // Connecting may take at most 10 seconds, or the time left if that is shorter.
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min<long long>(left.count(), 10000)));
        // curl does not follow redirects itself; the Location is read back and its origin checked
        // below.
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_PROXY, "");  // a proxy would connect in our place, past the address check
        // Lets curl stop early when the server announces a larger size. on_body still enforces the
        // limit when no size is announced.
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        // An empty string makes curl offer every encoding it supports and decode the reply, so the
        // limit in on_body counts decoded bytes.
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        if (!options.trusted) {
            // A name is pinned to the address just checked; an address literal needs no resolving at all.
            if (!is_address_literal(url.host)) {
                resolve_list = curl_slist_append(nullptr, pinned.c_str());
                curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_list);
            }
            // The socket hook is set for literal addresses too, so the address actually dialled is
            // checked whatever curl resolved.
            curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_public_socket);
            curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &transfer);
        }
        CURLcode rc = curl_easy_perform(h);
        long status = 0;
        // Status and redirect target are read before cleanup. The redirect text belongs to the
        // handle, so it is copied into location first.
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* redirect = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect);
        std::string location = redirect ? redirect : "";
        // Both lists are freed before any result is returned.
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve_list);

        // An address refusal and an oversized body both surface as curl errors, so their flags
        // must be tested before rc.
        if (transfer.refused_address) return refused(url, transfer.refused_text);
        if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            return failed(url, fmt::format("the bundle is larger than {} bytes", options.max_bytes));
        if (rc == CURLE_OPERATION_TIMEDOUT)
            return failed(url, fmt::format("no answer within {} ms", options.timeout.count()));
        if (rc != CURLE_OK) return failed(url, error_text[0] ? error_text : curl_easy_strerror(rc));
        // A 3xx counts as a redirect only when it has a Location. A 3xx without one falls through
        // to the non-2xx failure below.
        if (status >= 300 && status < 400 && !location.empty()) {
            auto next = parse_bundle_url(location);
            // The target is parsed with the caller's rules and must have exactly the same origin.
            // Scheme, host and port all count, so a redirect from http to https on the same host
            // is refused too.
            if (!next || next->origin() != url.origin())
                return failed(url, fmt::format("it redirects to another site ({}); only the bundle's own site is "
                                               "followed",
                                               next ? next->origin() : location));
            // The next round resolves and checks the new host again before connecting.
            url = *next;
            continue;
        }
        if (status < 200 || status >= 300) {
            // A clipped, trimmed piece of the error body is added to the message when there is
            // one.
            auto text = trim(clip_bytes(transfer.body, 300));
            return FetchRefusal{502, "bundle_fetch_failed",
                                fmt::format("Failed to fetch bundle from {} ({}){}", url.text(), status,
                                            text.empty() ? "" : ": " + text)};
        }
        return Fetched{std::move(transfer.body)};
    }
    return failed(url, "too many redirects");
}

}  // namespace lanterna::server_program
