#pragma once
// The page's HTTP requests over the app's own scheme: the page POSTs to `lanterna-app://app/__lanterna/http`
// with the upstream request described in the `x-lanterna-request` header (URI-encoded JSON {method, url,
// headers}) and the upstream body as its own body. The answer streams back as it arrives:
//   4 bytes big-endian length N, N bytes of JSON {status, headers: [[k, v]...]} or {error}, then the raw body.
// WebKit reads the answer through an input stream, so bodies reach the page's `fetch` as bytes, without script
// evaluation or base64, at the pace the page's loader takes them; a cancelled load cancels the upstream request.
#include <webkit2/webkit2.h>

#include "shell/http_service.h"

namespace lanterna {

inline constexpr const char* kHttpRelayPath = "/__lanterna/http";

// Answers one relay request on the scheme; `service` must outlive every stream it hands out.
void answer_http_relay(WebKitURISchemeRequest* request, HttpService& service);

}  // namespace lanterna
