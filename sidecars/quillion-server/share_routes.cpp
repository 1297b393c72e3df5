// Shared bundles: publishing (to the configured bundle service, else into this server's own store), the public
// page and data of a hosted bundle, and fetching a bundle from a URL on the caller's behalf.
#include "quillion-server/share_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/answers.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/text.h"
#include "quillion-server/api.h"
#include "quillion-server/bundle_fetch.h"
#include "quillion-server/bundle_format.h"
#include "quillion-server/routes.h"

namespace lanterna::server_program {
namespace {

using namespace std::chrono_literals;

// Publish accepts bodies up to 8 × 1024 × 1024 = 8,388,608 bytes, and only its route below gets
// this limit. kFetchMaxBytes caps what fetch reads from a remote URL at the same size.
inline constexpr std::uint64_t kPublishMaxBody = 8ull * 1024 * 1024;
inline constexpr std::size_t kFetchMaxBytes = 8 * 1024 * 1024;

// The bundle service, from QUILLION_BUNDLE_SERVICE_URL (trailing slashes removed); none when unset or unusable.
std::optional<BundleUrl> bundle_service() {
    // Read on every call. Unset, blank or unparsable gives none, and publish then keeps the bundle
    // in this server's own database.
    const char* raw = std::getenv("QUILLION_BUNDLE_SERVICE_URL");
    if (!raw || is_blank(raw)) return std::nullopt;
    auto parsed = parse_bundle_url(raw);
    if (!parsed) return std::nullopt;
    while (parsed->path.size() > 1 && parsed->path.back() == '/') parsed->path.pop_back();
    if (parsed->path == "/") parsed->path.clear();
    parsed->query.clear();
    return *parsed;
}

// A missing or non-numeric timeoutMs gives 20 s, and so do zero, negatives and NaN, which all fail
// the !(asked > 0) test. Other values are clamped to 1–60 s and truncated, so 250 gives 1000 ms,
// 1500.9 gives 1500 ms and 90000 gives 60000 ms.
std::chrono::milliseconds timeout_of(const Json& body) {
    if (!body.contains("timeoutMs") || !body["timeoutMs"].is_number()) return 20000ms;
    double asked = body["timeoutMs"].get<double>();
    if (!(asked > 0)) return 20000ms;
    return std::chrono::milliseconds(static_cast<long long>(std::clamp(asked, 1000.0, 60000.0)));
}

// "/w/{id}" of a served workspace at the start of `path` is dropped; none when it names no served workspace.
std::optional<std::string_view> below_mount(const ServerState& state, std::string_view path) {
    // Paths outside /w/ come back whole. For "/w/abc/b/x" the search starts after "/w/" and finds
    // the slash at 6, returning "/b/x" only when "abc" is served. "/w/abc" with no further slash,
    // or an unserved id, gives none.
    if (!starts_with(path, "/w/")) return path;
    auto next = path.find('/', 3);
    if (next == std::string_view::npos) return std::nullopt;
    if (!find_served(state.workspaces, path.substr(3, next - 3))) return std::nullopt;
    return path.substr(next);
}

net::Response bundle_not_found(const std::string& id) {
    return sidecar::error_answer(404, "bundle_not_found", fmt::format("No bundle with id {} on this server.", id));
}

// The hosted bundle's JSON, or the refusal to answer instead.
std::variant<Json, net::Response> hosted_bundle(ServerState& state, const std::string& id) {
    // The id's form is checked before the database is read, so a malformed id gets the same 404 as
    // an unknown one. A read failure is a 500, a missing row is a 404, and a stored payload that
    // no longer parses is a 500.
    if (!is_bundle_id(id)) return bundle_not_found(id);
    auto stored = load_bundle(*state.database, id);
    if (!stored) return sidecar::error_answer(500, "storage_error", "could not read the bundle: " + stored.error());
    if (!*stored) return bundle_not_found(id);
    auto parsed = parse_json((*stored)->payload);
    if (!parsed) return sidecar::error_answer(500, "storage_error", "the stored bundle is damaged: " + parsed.error());
    return std::move(*parsed);
}

net::Response publish(Call& call) {
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(make_error(body.error()));
    auto type = sidecar::optional_string(*body, "bundleType");
    if (!type) return sidecar::bad_request(make_error(type.error()));
    auto name = sidecar::optional_string(*body, "name");
    if (!name) return sidecar::bad_request(make_error(name.error()));
    auto bundle = validate_bundle(body->contains("payload") ? (*body)["payload"] : Json());
    if (!bundle) return sidecar::error_answer(400, "invalid_bundle", bundle.error());
    std::string bundle_type = (*bundle)["type"].get<std::string>();
    // A non-blank bundleType must equal the validated type after trimming. For example, " x "
    // matches a bundle of type "x".
    if (*type && !is_blank(**type) && trim(**type) != bundle_type)
        return sidecar::error_answer(
            400, "invalid_bundle",
            fmt::format("`bundleType` ({}) does not match the bundle's type ({})", trim(**type), bundle_type));
    // The label is the trimmed name field when it is non-blank, else the bundle's own string name,
    // else none.
    std::optional<std::string> label;
    if (*name && !is_blank(**name))
        label = trim(**name);
    else if (bundle->contains("name") && (*bundle)["name"].is_string())
        label = (*bundle)["name"].get<std::string>();

    // With a service configured, the bundle is posted to "<service>/b" and nothing is stored here.
    // The caller gets the service's JSON object as it came, plus a url when the service gave only
    // an id.
    if (auto service = bundle_service()) {
        Json request = Json::object();
        request["bundleType"] = bundle_type;
        request["name"] = json_opt(label);
        request["payload"] = *bundle;
        auto post = json_post(service->text() + "/b", request);
        post.timeout = timeout_of(*body);
        // Connecting may take at most 10 s and never longer than the whole request: a 20 s timeout
        // connects within 10 s, and a 5 s one within 5 s. Redirects are not followed.
        post.connect_timeout = std::min(post.timeout, std::chrono::milliseconds(10000));
        post.max_redirects = 0;
        auto sent = http_send(post);
        if (!sent)
            return sidecar::error_answer(502, "bundle_publish_failed",
                                         "The bundle service did not take the bundle: " + sent.error());
        auto answer = response_json(*sent);
        // A non-success status, a body that is not JSON, or JSON that is not an object all become
        // a 502 that quotes the status and at most 300 bytes of the body.
        if (!sent->success() || !answer || !answer->is_object())
            return sidecar::error_answer(
                502, "bundle_publish_failed",
                fmt::format("The bundle service answered {} {}", sent->status, trim(clip_bytes(sent->body, 300))));
        Json out = *answer;
        if (!out.contains("url") && out.contains("id") && out["id"].is_string())
            out["url"] = service->text() + "/b/" + out["id"].get<std::string>();
        if (!out.contains("url") || !out["url"].is_string())
            return sidecar::error_answer(502, "bundle_publish_failed", "The bundle service answered without a url.");
        return sidecar::json_answer(200, out);
    }

    // Without a service, the bundle is kept under a fresh id as compact JSON, with its creation
    // time in milliseconds. Its url starts from origin_of the request, so it names this server the
    // way the caller reached it.
    StoredBundle stored;
    stored.id = new_bundle_id();
    stored.bundle_type = bundle_type;
    stored.name = label;
    stored.payload = to_compact_json(*bundle);
    stored.created_at = static_cast<std::int64_t>(now_ms());
    if (auto saved = store_bundle(*call.state.database, stored); !saved)
        return sidecar::error_answer(500, "storage_error", "could not store the bundle: " + saved.error());
    Json out = Json::object();
    out["url"] = origin_of(call.state, call.request) + "/b/" + stored.id;
    out["id"] = stored.id;
    out["bundleType"] = bundle_type;
    out["name"] = json_opt(label);
    out["createdAt"] = stored.created_at;
    return sidecar::json_answer(200, out);
}

// True when the URL is this server as the caller reached it ("host:port" of its Host header).
bool names_this_server(const BundleUrl& url, const ServerState& state, const net::Request& request) {
    if (url.scheme != "http") return false;
    auto origin = origin_of(state, request);  // "http://host[:port]"
    auto ours = parse_bundle_url(origin);
    return ours && ours->host == url.host && ours->port == url.port;
}

net::Response from_this_server(ServerState& state, const BundleUrl& url) {
    // A URL that reaches this server must carry a /b/{id} path; anything else is a 400 rather than
    // a lookup.
    auto id = bundle_id_in_path(url.path);
    if (!id)
        return sidecar::error_answer(
            400, "invalid_request",
            fmt::format("{} leads to this server but names no bundle (/b/{{id}}).", url.text()));
    auto found = hosted_bundle(state, *id);
    if (auto* refusal = std::get_if<net::Response>(&found)) return std::move(*refusal);
    return sidecar::json_answer(200, std::get<Json>(found));
}

net::Response fetch(Call& call) {
    auto body = sidecar::json_object_body(call.request);
    if (!body) return sidecar::bad_request(make_error(body.error()));
    auto text = sidecar::required_string(*body, "bundleUrl");
    if (!text) return sidecar::bad_request(make_error(text.error()));
    auto url = parse_bundle_url(*text);
    if (!url) return sidecar::bad_request(make_error(url.error()));
    // point_at_bundle_data rewrites the URL in place before either branch, so the local lookup and
    // the remote request both use the rewritten form. Bundles on this server are then read
    // straight from the database instead of by a request to itself.
    point_at_bundle_data(*url);
    if (names_this_server(*url, call.state, call.request)) return from_this_server(call.state, *url);

    FetchOptions options;
    options.timeout = timeout_of(*body);
    options.max_bytes = kFetchMaxBytes;
    // Given own_port, fetch_bundle_url can answer ThisServer, which is served locally like the
    // case above. trusted is set only when the URL's origin equals the configured service's
    // origin.
    options.own_port = call.state.config.port;
    auto service = bundle_service();
    options.trusted = service && service->origin() == url->origin();
    auto outcome = fetch_bundle_url(*url, options);
    if (std::holds_alternative<ThisServer>(outcome)) return from_this_server(call.state, *url);
    if (auto* refusal = std::get_if<FetchRefusal>(&outcome))
        return sidecar::error_answer(refusal->status, refusal->code, refusal->message);
    auto parsed = parse_json(std::get<Fetched>(outcome).body);
    if (!parsed)
        return sidecar::error_answer(502, "bundle_fetch_failed",
                                     fmt::format("The answer from {} is not JSON: {}", url->text(), parsed.error()));
    return sidecar::json_answer(200, *parsed);
}

net::Response serve_bundle(Call& call) {
    std::string rest = call.request.rest;
    // rest is what follows the route: "k/data" sets data and yields id "k", while "k" serves the
    // HTML page.
    bool data = ends_with(rest, "/data");
    std::string id = data ? rest.substr(0, rest.size() - 5) : rest;
    if (!is_bundle_id(id)) return bundle_not_found(id);
    auto found = hosted_bundle(call.state, id);
    if (auto* refusal = std::get_if<net::Response>(&found)) return std::move(*refusal);
    const Json& bundle = std::get<Json>(found);
    net::Response response;
    if (data) {
        response = sidecar::json_answer(200, bundle);
    } else {
        // The page's data link is built under call.mount, so a page served below /w/{id} points at
        // that mount's own data URL.
        response = net::Response::text(200, bundle_page(bundle, call.mount + "/b/" + id + "/data"),
                                       "text/html; charset=utf-8");
        // Whatever a bundle says, its page runs nothing and loads nothing.
        response.header("Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'");
        response.header("Referrer-Policy", "no-referrer");
    }
    response.header("X-Content-Type-Options", "nosniff");
    return response;
}

}  // namespace

bool is_public_bundle_path(const ServerState& state, std::string_view method, std::string_view path) {
    // Only reads count. The mount is stripped first, so "/w/{unknown}/b/k" is not treated as
    // public.
    if (method != "GET" && method != "HEAD") return false;
    auto rest = below_mount(state, path);
    return rest && starts_with(*rest, "/b/");
}

bool is_platform_callback_path(const ServerState& state, std::string_view method, std::string_view path) {
    if (method != "POST") return false;
    auto rest = below_mount(state, path);
    return rest && (starts_with(*rest, "/webhooks/feishu/") || starts_with(*rest, "/webhooks/dingtalk/"));
}

std::vector<ApiRoute> share_routes() {
    // Only publish gets the larger body limit. The "/b/" entry serves both /b/{id} and
    // /b/{id}/data through serve_bundle.
    net::RouteOptions large;
    large.max_body = kPublishMaxBody;
    return {
        {"POST", "/share/bundles/publish", false, publish, large},
        {"POST", "/share/bundles/fetch", false, fetch, {}},
        {"GET", "/b/", true, serve_bundle, {}},
    };
}

}  // namespace lanterna::server_program
