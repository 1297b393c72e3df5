#pragma once
// The few web pieces the service's pages need: form bodies and cookies, and the page frame every page shares (no
// script, one form at most).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_server.h"

namespace lanterna::accounts_program {

inline constexpr const char* kWebCookie = "lanterna_accounts";

// An application/x-www-form-urlencoded body.
std::map<std::string, std::string> parse_form(std::string_view body);
std::optional<std::string> cookie_value(const net::Request& request, std::string_view name);

// A complete page: `title` in the head and as heading, `body_html` below it. The answer forbids framing and
// scripts. `head_extra` goes into <head> as it is.
net::Response page(int status, std::string_view title, const std::string& body_html,
                   const std::string& head_extra = {});
net::Response redirect(const std::string& location);

}  // namespace lanterna::accounts_program
