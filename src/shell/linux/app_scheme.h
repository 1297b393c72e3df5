#pragma once
// The "lanterna-app" URI scheme: serves the embedded interface to the web view, never from disk.
#include <webkit2/webkit2.h>

#include "shell/http_service.h"

namespace lanterna {

inline constexpr const char* kAppScheme = "lanterna-app";
inline constexpr const char* kAppStartUri = "lanterna-app://app/index.html";

// Registers the scheme on the context and marks it secure (a secure context for the page's web APIs). The
// page's HTTP requests to the relay path travel through `relay`, which must outlive the context.
void register_app_scheme(WebKitWebContext* context, HttpService& relay);

// True for URIs of the app's own origin.
bool is_app_uri(const char* uri);

}  // namespace lanterna
