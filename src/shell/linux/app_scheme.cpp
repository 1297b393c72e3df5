/*
 * Serves the web view's custom scheme: a request for an app URI is answered from the assets
 * compiled into the executable, or handed to the HTTP relay when it is a POST to the relay path,
 * and anything else fails as not found. register_app_scheme installs answer as the scheme's
 * handler with the HttpService as its user data, so that service is what every relay request
 * reaches. A test-only path streams a requested count of filler bytes to measure the scheme on its
 * own.
 */
#include "shell/linux/app_scheme.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/env.h"
#include "shell/assets.h"
#include "shell/linux/http_relay.h"
#include "shell/serve_policy.h"

namespace lanterna {
namespace {

// Prefix of the benchmark path; the decimal count after it is the number of bytes to send.
constexpr const char* kSchemeFloorPath = "/__lanterna/test-bytes/";

void answer(WebKitURISchemeRequest* request, gpointer relay) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Only URIs that start with the app origin prefix get content; any other URI under the scheme
    // ends as not found.
    if (!is_app_uri(uri)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // Only a POST to the exact relay path is relayed; a GET to that path falls through to the
    // asset lookup.
    if (path && std::strcmp(path, kHttpRelayPath) == 0 && method && std::strcmp(method, "POST") == 0) {
        answer_http_relay(request, *static_cast<HttpService*>(relay));
        return;
    }
    // Benchmarks only: the scheme's own ceiling, bytes from memory with no relay behind them.
    if (path && std::strncmp(path, kSchemeFloorPath, std::strlen(kSchemeFloorPath)) == 0 &&
        env_var("LANTERNA_TEST_HOOKS").value_or("") == "1") {
        static const std::string block(1u << 20, 'a');
        // A missing or non-numeric count parses as 0 and yields an empty body. Each piece added
        // below points into the one static block without copying or freeing it; for 2500000 bytes
        // the pieces are 1048576, 1048576 and 402848.
        std::size_t size = std::strtoull(path + std::strlen(kSchemeFloorPath), nullptr, 10);
        GInputStream* stream = g_memory_input_stream_new();
        for (std::size_t left = size; left > 0;) {
            std::size_t n = std::min(left, block.size());
            g_memory_input_stream_add_data(G_MEMORY_INPUT_STREAM(stream), block.data(), gssize(n), nullptr);
            left -= n;
        }
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
        webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        return;
    }
    const Asset* asset = resolve_asset(path);
    if (!asset) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The bytes live in the executable for the whole run; no copy needed.
    GInputStream* stream =
        g_memory_input_stream_new_from_data(asset->bytes.data(), gssize(asset->bytes.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(asset->bytes.size()));
    // A type with parameters, such as "text/css; charset=utf-8", gives the response type
    // "text/css", while the full string goes into the Content-Type header.
    std::string type(asset->content_type);
    auto semicolon = type.find(';');
    webkit_uri_scheme_response_set_content_type(response, type.substr(0, semicolon).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // With explicit headers WebKit reads the type from them; nosniff would then refuse a stylesheet without one.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", kPageCsp);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

}  // namespace

bool is_app_uri(const char* uri) { return uri && std::strncmp(uri, "lanterna-app://app/", 19) == 0; }

void register_app_scheme(WebKitWebContext* context, HttpService& relay) {
    webkit_web_context_register_uri_scheme(context, kAppScheme, answer, &relay, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    // Module scripts load in CORS mode even from their own origin.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

}  // namespace lanterna
