/*
 * Checks a request's Host header against the names a server answers to, and builds the answer that
 * refuses it. host_allowed lowercases the Host and accepts the loopback names, the concrete bound
 * address and the rule's extra names. origin_authority turns an Origin into the Host form a
 * browser sends, so the two can be compared. host_refusal uses the rule's own refusal, else a 421
 * JSON body.
 */
#include "net/host_rule.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace lanterna::net {
namespace {

// A wildcard listen address is no name a client connects to, so it is never accepted as a Host; an
// empty address counts as a wildcard.
bool wildcard(std::string_view address) { return address.empty() || address == "0.0.0.0" || address == "::"; }

std::string bracketed(std::string_view address) {
    // Host writes IPv6 literals in brackets, so "fe80::1" becomes "[fe80::1]". Names, IPv4
    // addresses and addresses already in brackets are kept as they are. Only called with a
    // non-empty address, as front() requires.
    if (address.find(':') != std::string_view::npos && address.front() != '[') return fmt::format("[{}]", address);
    return std::string(address);
}

}  // namespace

bool host_allowed(const HostRule& rule, std::string_view host, std::string_view bound_address, std::uint16_t port) {
    if (rule.any) return true;
    std::string given = to_lower_ascii(host);
    // An empty Host fails here before the names are searched, so an empty entry in `names` can
    // never admit it.
    if (given.empty()) return false;
    // Without a port too: a rebound page always sends its own name, never one of these.
    auto names_us = [&](const std::string& name) { return given == name || given == fmt::format("{}:{}", name, port); };
    for (const char* name : {"127.0.0.1", "localhost", "[::1]"})
        if (names_us(name)) return true;
    if (!wildcard(bound_address) && names_us(to_lower_ascii(bracketed(bound_address)))) return true;
    for (const auto& name : rule.names)
        if (given == to_lower_ascii(name)) return true;
    return false;
}

bool is_loopback_address(std::string_view address) {
    // A plain text test with no address parsing: any text starting "127." passes, and so do "::1"
    // with or without brackets and "localhost".
    return starts_with(address, "127.") || address == "::1" || address == "[::1]" || address == "localhost";
}

std::optional<std::string> origin_authority(std::string_view origin) {
    std::string text = to_lower_ascii(trim(origin));
    std::string_view default_port;
    std::string_view rest;
    if (starts_with(text, "http://")) {
        default_port = ":80";
        rest = std::string_view(text).substr(7);
    } else if (starts_with(text, "https://")) {
        default_port = ":443";
        rest = std::string_view(text).substr(8);
    } else {
        return std::nullopt;
    }
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) return std::nullopt;
    // Only the scheme's own default port is removed, as a browser leaves just that one out of
    // Host.
    if (ends_with(rest, default_port)) rest.remove_suffix(default_port.size());
    return std::string(rest);
}

Response host_refusal(const HostRule& rule, const Request& request) {
    if (rule.refusal) return rule.refusal(request);
    Json body = {{"code", "host_not_allowed"},
                 {"message", fmt::format("this server does not answer to the host name \"{}\"",
                                         to_valid_utf8(clip_bytes(request.header("Host"), 200)))}};
    return Response::json(421, to_compact_json(body));
}

}  // namespace lanterna::net
