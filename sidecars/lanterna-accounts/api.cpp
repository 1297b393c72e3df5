#include "lanterna-accounts/api.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/answers.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"
#include "lanterna-accounts/admin_files.h"
#include "lanterna-accounts/web.h"
#include "net/cors.h"

namespace lanterna::accounts_program {
namespace {

using sidecar::error_answer;
using sidecar::json_answer;

// Counted in characters by `char_count`, not bytes; the forms' `maxlength="64"` uses the same
// limit.
constexpr std::size_t kMaxNameChars = 64;
// Checked before `create_attempt` stores the id, so an oversized id never reaches storage or the
// rate limiter.
constexpr std::size_t kMaxInstanceIdChars = 200;

// Turns a store refusal into a JSON error answer, keeping its status, code and message.
net::Response refused(const Refusal& refusal) { return error_answer(refusal.status, refusal.code, refusal.message); }

// 1 gives "1 second" and 30 gives "30 seconds", for the 429 messages.
std::string wait_words(std::int64_t seconds) { return fmt::format("{} second{}", seconds, seconds == 1 ? "" : "s"); }

// Takes the answer by value and adds `Retry-After` with the same number of seconds the message
// names.
net::Response too_many(net::Response answer, std::int64_t seconds) {
    answer.header("Retry-After", std::to_string(seconds));
    return answer;
}

// Matches the scheme case-insensitively on the first seven characters, so "bearer abc" and "BEARER
// abc" both give "abc". A missing header, a shorter value or another scheme gives an empty string.
std::string bearer_token(const net::Request& request) {
    std::string value = trim(request.header("Authorization"));
    if (value.size() < 7 || to_lower_ascii(value.substr(0, 7)) != "bearer ") return {};
    return trim(value.substr(7));
}

// The `user` and `authenticated` shape answered by `/auth/session/me` and embedded in `issued`;
// the provider is always "local".
Json session_json(const Session& session) {
    Json user;
    user["id"] = session.user.id;
    user["displayName"] = session.user.display_name;
    user["phone"] = session.user.phone;
    Json out;
    out["authenticated"] = true;
    out["token"] = session.token;
    out["user"] = std::move(user);
    out["provider"] = "local";
    return out;
}

// A refusal becomes its error answer. A session is answered with its token both at the top level
// and inside `session`.
net::Response issued(const Outcome<Session>& outcome) {
    if (auto* refusal = std::get_if<Refusal>(&outcome)) return refused(*refusal);
    const auto& session = std::get<Session>(outcome);
    Json out;
    out["token"] = session.token;
    out["session"] = session_json(session);
    return json_answer(200, out);
}

// Carries `authenticated: false` next to the error code, so the client treats a bad or expired
// token like a signed-out state.
net::Response unauthorized() {
    Json out;
    out["code"] = "unauthorized";
    out["message"] = "The session is missing, expired or signed out. Sign in again.";
    out["authenticated"] = false;
    return json_answer(401, out);
}

// A display name: trimmed, 1..64 characters, no control characters.
std::optional<std::string> display_name_error(const std::string& name) {
    // Callers trim before calling, so a name of only spaces arrives here empty and gets this
    // message.
    if (name.empty()) return "Enter a display name.";
    if (char_count(name) > kMaxNameChars)
        return fmt::format("The display name can have at most {} characters.", kMaxNameChars);
    // Tests single bytes. Bytes of multibyte UTF-8 characters are all 0x80 or more, so accented
    // and non-Latin names pass.
    if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return "The display name cannot hold control characters.";
    return std::nullopt;
}

// Digits with an optional leading '+'; spaces and dashes are dropped. "" stays "" (no phone).
Result<std::string> normalise_phone(const std::string& text) {
    // Builds the kept characters: "+1 555-0100" becomes "+15550100". Only the first kept character
    // may be '+', so "1+2" fails.
    std::string phone;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '-') continue;
        if ((c == '+' && phone.empty()) || (c >= '0' && c <= '9')) {
            phone += c;
            continue;
        }
        return make_error("A phone number holds digits only (with an optional leading +).");
    }
    // The count leaves out the '+': "+15550100" has 9 digits. A lone "+" has 0 digits and fails
    // the range check, while an empty result skips the check and stands for no phone.
    std::size_t digits = phone.size() - (starts_with(phone, "+") ? 1 : 0);
    if (!phone.empty() && (digits < 5 || digits > 20)) return make_error("A phone number has 5 to 20 digits.");
    return phone;
}

// The cookie's Max-Age is the session lifetime in seconds. `Secure` is added only for an https
// origin, so a plain-http local run still keeps the cookie.
std::string web_cookie(const ServiceState& state, const std::string& token) {
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age={}{}", kWebCookie, token,
                       kSessionLifetimeMs / 1000, starts_with(state.origin, "https://") ? "; Secure" : "");
}

// Only `Web` sessions are accepted from the cookie; desktop tokens come in the Authorization
// header instead.
std::optional<Session> web_session(ServiceState& state, const net::Request& request) {
    auto token = cookie_value(request, kWebCookie);
    if (!token) return std::nullopt;
    return state.store->session(*token, SessionKind::Web);
}

// The profile form's anti-forgery value: tied to the browser's session, which another site cannot read.
std::string profile_nonce(const std::string& web_token) { return sha256_hex("complete-profile\n" + web_token); }

// Page visits get 200. `profile_submit` passes 401, because a post without a session cannot
// proceed.
net::Response sign_in_needed(int status = 200) {
    return page(status, "Sign-in needed",
                "<p>This browser is not signed in to the Lanterna account service.</p>"
                "<p>Sign in from the Lanterna app: it opens the sign-in page here. Then open this link again from "
                "the app.</p>");
}

// Every value is HTML-escaped. The attempt id and nonce go in hidden fields so the post can be
// matched to the attempt and checked.
std::string login_form(const std::string& attempt, const std::string& nonce, const std::string& name,
                       const std::string& phone, const std::string& error) {
    std::string html;
    if (!error.empty()) html += "<p class=\"error\">" + html_escape(error) + "</p>\n";
    html += fmt::format(
        "<p>Confirm to sign in to Lanterna on this computer with a local account.</p>\n"
        "<form method=\"post\" action=\"/login\">\n"
        "<input type=\"hidden\" name=\"attempt\" value=\"{}\">\n"
        "<input type=\"hidden\" name=\"nonce\" value=\"{}\">\n"
        "<label for=\"displayName\">Display name</label>\n"
        "<input id=\"displayName\" name=\"displayName\" maxlength=\"64\" required autofocus value=\"{}\">\n"
        "<label for=\"phone\">Phone</label>\n"
        "<input id=\"phone\" name=\"phone\" type=\"tel\" required value=\"{}\">\n"
        "<button type=\"submit\">Confirm sign-in</button>\n"
        "</form>\n",
        html_escape(attempt), html_escape(nonce), html_escape(name), html_escape(phone));
    return html;
}

net::Response attempt_refusal_page(const Refusal& refusal) {
    // The refusal's code is not shown; only its message, escaped, and its status reach the page.
    return page(refusal.status, "Sign-in not possible", "<p class=\"error\">" + html_escape(refusal.message) + "</p>");
}

// The cases are checked in order: no attempt id gives 400, unknown gives 404, expired gives 410,
// already bound gives a 200 notice. Any other status shows an empty form carrying the store's
// `form_nonce`.
net::Response login_page(ServiceState& state, net::Request& request) {
    auto id = request.query_param("attempt");
    if (!id || id->empty())
        return page(400, "Sign in from Lanterna",
                    "<p>Open the sign-in from the Lanterna app: it starts a sign-in and brings you here.</p>");
    auto attempt = state.store->attempt_for_form(*id);
    if (!attempt)
        return attempt_refusal_page(
            {404, "", "This sign-in link is not known. Start the sign-in again from Lanterna."});
    if (attempt->status == AttemptStatus::Expired)
        return attempt_refusal_page({410, "", "This sign-in has expired. Start the sign-in again from Lanterna."});
    if (attempt->status == AttemptStatus::Bound)
        return page(200, "Already confirmed", "<p>This sign-in was already confirmed. Return to Lanterna.</p>");
    return page(200, "Sign in to Lanterna", login_form(*id, attempt->form_nonce, "", "", ""));
}

net::Response login_submit(ServiceState& state, net::Request& request) {
    auto form = parse_form(request.body);
    std::string attempt = form["attempt"], nonce = form["nonce"];
    std::string name = trim(form["displayName"]), phone_text = trim(form["phone"]);
    // A post without an attempt id is refused before the store is consulted.
    if (attempt.empty())
        return attempt_refusal_page({400, "", "The form has no sign-in attempt. Start again from Lanterna."});
    // The nonce is checked before anything else, so a forged post changes nothing.
    auto view = state.store->attempt_for_form(attempt);
    if (!view)
        return attempt_refusal_page(
            {404, "", "This sign-in link is not known. Start the sign-in again from Lanterna."});
    // An empty nonce is refused outright, before any comparison with the stored one.
    if (nonce.empty() || !same_secret(view->form_nonce, nonce))
        return attempt_refusal_page(
            {403, "", "This form is out of date or did not come from this service. Reload the sign-in page."});
    // Re-renders with status 400, the user's own input and the same nonce, so a correction needs
    // no reload.
    auto retry = [&](const std::string& error) {
        return page(400, "Sign in to Lanterna", login_form(attempt, nonce, name, phone_text, error));
    };
    if (auto bad = display_name_error(name)) return retry(*bad);
    auto phone = normalise_phone(phone_text);
    if (!phone) return retry(phone.error());
    // Lanterna lets an account in only once it has a phone: asking here saves a second trip through the profile.
    if (phone->empty()) return retry("Enter a phone number.");
    // Counted only here, where a user would be made: typing mistakes cost nothing.
    if (auto wait = state.confirmations.take(request.remote_address))
        return too_many(page(429, "Too many sign-ins",
                             "<p class=\"error\">Too many sign-ins from this address. Wait " + wait_words(wait) +
                                 ", then reload this page and confirm again.</p>"),
                        wait);
    // The nonce is passed again so the store can refuse as well, for example when the attempt
    // expired or was bound meanwhile; its refusal is shown as a page.
    auto bound = state.store->bind_attempt(attempt, nonce, name, *phone);
    if (auto* refusal = std::get_if<Refusal>(&bound)) return attempt_refusal_page(*refusal);
    // One bind yields two credentials: the `grant`, which the app redeems at
    // `/auth/session/exchange`, and a web token that becomes this browser's cookie.
    const auto& login = std::get<BoundLogin>(bound);
    // The grant is percent-encoded for the query string. The whole link is HTML-escaped again
    // wherever it goes into markup.
    std::string link =
        "lanterna://auth-callback?status=success&grant=" + percent_encode(login.grant) + "&provider=local";
    std::string body = fmt::format(
        "<p>Signed in as <strong>{}</strong>. Lanterna finishes the sign-in by itself; you can close this page.</p>\n"
        "<p>If Lanterna does not continue, open it with this button:</p>\n"
        "<p><a class=\"button\" href=\"{}\">Return to Lanterna</a></p>\n",
        html_escape(login.user.display_name), html_escape(link));
    // The meta refresh follows the link after one second, and the button is the fallback when the
    // browser does not open the app by itself.
    auto response = page(200, "Signed in", body,
                         fmt::format("<meta http-equiv=\"refresh\" content=\"1;url={}\">", html_escape(link)));
    // The cookie lets this browser use `/account` and the profile pages without signing in again.
    response.header("Set-Cookie", web_cookie(state, login.web_token));
    return response;
}

// The nonce is recomputed from the session token, so nothing is stored for it; a new session gives
// a new nonce.
std::string profile_form(const Session& session, const std::string& name, const std::string& phone,
                         const std::string& error) {
    std::string html;
    if (!error.empty()) html += "<p class=\"error\">" + html_escape(error) + "</p>\n";
    html += fmt::format(
        "<form method=\"post\" action=\"/signin/complete-profile\">\n"
        "<input type=\"hidden\" name=\"nonce\" value=\"{}\">\n"
        "<label for=\"displayName\">Display name</label>\n"
        "<input id=\"displayName\" name=\"displayName\" maxlength=\"64\" required value=\"{}\">\n"
        "<label for=\"phone\">Phone</label>\n"
        "<input id=\"phone\" name=\"phone\" type=\"tel\" required value=\"{}\">\n"
        "<button type=\"submit\">Save</button>\n"
        "</form>\n",
        profile_nonce(session.token), html_escape(name), html_escape(phone));
    return html;
}

// The form is prefilled with the stored name and phone, so the user only changes what is missing.
net::Response profile_page(ServiceState& state, net::Request& request) {
    auto session = web_session(state, request);
    if (!session) return sign_in_needed();
    return page(200, "Complete your profile",
                profile_form(*session, session->user.display_name, session->user.phone, ""));
}

// With no cookie session the answer is 401. The nonce must equal the hash of this session's own
// token, so a form from another session or another site fails with 403.
net::Response profile_submit(ServiceState& state, net::Request& request) {
    auto session = web_session(state, request);
    if (!session) return sign_in_needed(401);
    auto form = parse_form(request.body);
    if (!same_secret(form["nonce"], profile_nonce(session->token)))
        return page(403, "Form out of date",
                    "<p class=\"error\">This form is out of date or did not come from this service. Reload the "
                    "page.</p>");
    std::string name = trim(form["displayName"]), phone_text = trim(form["phone"]);
    auto retry = [&](const std::string& error) {
        return page(400, "Complete your profile", profile_form(*session, name, phone_text, error));
    };
    if (auto bad = display_name_error(name)) return retry(*bad);
    auto phone = normalise_phone(phone_text);
    if (!phone) return retry(phone.error());
    // An empty phone passes `normalise_phone` but is refused here, as at sign-in.
    if (phone->empty()) return retry("Enter a phone number.");
    auto updated = state.store->update_profile(session->user.id, name, *phone);
    // A store refusal is shown inside the form, with the user's input kept, rather than as a
    // separate page.
    if (auto* refusal = std::get_if<Refusal>(&updated)) return retry(refusal->message);
    return page(200, "Profile saved",
                "<p>Your profile is complete. Return to Lanterna: it signs you in within a few seconds.</p>");
}

// Linked from Lanterna's sign-in screen before anyone is signed in, so it needs no session.
net::Response terms_page() {
    // A static page with no state, served to anyone.
    return page(
        200, "Terms of service",
        "<p>This account service signs people in to Lanterna. It is run by whoever started it: on this computer, "
        "or on your team's server.</p>\n"
        "<ul>\n"
        "<li>It keeps the display name and phone number you give it, and the sessions that keep Lanterna signed in, "
        "in its own data folder. It sends them nowhere else.</li>\n"
        "<li>Signing out in Lanterna ends that session; the operator can end every session with "
        "<code>lanterna-accounts revoke</code>.</li>\n"
        "<li>What you do in Lanterna's workspaces stays on the machine that runs them; this service never sees "
        "it.</li>\n"
        "<li>The service comes as it is, without warranty. Ask its operator about anything these terms do not "
        "answer.</li>\n"
        "</ul>\n");
}

// An empty phone shows as "none"; otherwise the phone and the name are HTML-escaped.
net::Response account_page(ServiceState& state, net::Request& request) {
    auto session = web_session(state, request);
    if (!session) return sign_in_needed();
    std::string phone = session->user.phone.empty() ? "none" : html_escape(session->user.phone);
    return page(200, "Your account",
                fmt::format("<p>Signed in as <strong>{}</strong>.</p><p>Phone: {}</p>"
                            "<p><a href=\"/signin/complete-profile\">Edit profile</a></p>",
                            html_escape(session->user.display_name), phone));
}

// Needs a desktop bearer session. It checks the body, turns `returnTo` into an absolute URL of
// this origin and stores a handoff code for the user and that URL. The answer is the
// `/auth/session/handoff` link that redeems it.
net::Response transfer(ServiceState& state, net::Request& request) {
    auto session = state.store->session(bearer_token(request), SessionKind::Desktop);
    if (!session) return unauthorized();
    auto body = sidecar::json_object_body(request, true);
    if (!body) return sidecar::bad_request(make_error(body.error()));
    auto return_to = sidecar::optional_string(*body, "returnTo");
    if (!return_to) return sidecar::bad_request(make_error(return_to.error()));
    auto target = sidecar::optional_string(*body, "target");
    if (!target) return sidecar::bad_request(make_error(target.error()));
    // A missing or blank `returnTo` falls back to "/account": "  " becomes "/account".
    std::string where = return_to->value_or("/account");
    if (trim(where).empty()) where = "/account";
    // A missing `target` counts as "web"; any value other than "web" or "admin" is refused.
    std::string to = target->value_or("web");
    if (to != "web" && to != "admin")
        return error_answer(400, "invalid_target", "`target` must be \"web\" or \"admin\".");
    auto allowed = allowed_return_to(state.origin, where);
    if (!allowed)
        return error_answer(400, "invalid_return_to", "`returnTo` must be a page of this account or admin service.");
    auto code = state.store->create_handoff(session->user.id, *allowed);
    // No code means the store could not save the handoff, reported as a storage failure.
    if (!code) return error_answer(500, "storage_failed", "The account service could not save its data; try again.");
    Json out;
    out["redirectUrl"] = state.origin + "/auth/session/handoff?code=" + percent_encode(*code);
    return json_answer(200, out);
}

// A request without a code gets the sign-in page. A code the store does not redeem, because it was
// used or expired, gets 410.
net::Response handoff(ServiceState& state, net::Request& request) {
    auto code = request.query_param("code");
    if (!code) return sign_in_needed();
    auto redeemed = state.store->redeem_handoff(*code);
    if (!redeemed)
        return page(410, "Link expired",
                    "<p class=\"error\">This link was already used or has expired. Open the page again from "
                    "Lanterna.</p>");
    // `first` is the web token for the cookie and `second` the stored absolute URL. The cookie is
    // set on the redirect itself, so the target page already sees the session.
    auto response = redirect(redeemed->second);
    response.header("Set-Cookie", web_cookie(state, redeemed->first));
    return response;
}

// Runs `then` with the desktop session named by the bearer token; without one it answers 401 JSON
// and `then` is not run.
template <class F>
net::Response with_account(ServiceState& state, const net::Request& request, F&& then) {
    auto session = state.store->session(bearer_token(request), SessionKind::Desktop);
    if (!session) return error_answer(401, "unauthorized", "Sign in to Lanterna to use the admin service.");
    return then(*session);
}

// `rest` is the path after the prefix: "my-skill/install" gives id "my-skill" for a POST, and
// "my-skill/files" gives the same id for a GET. A path with the wrong suffix is 404.
net::Response admin_skill_call(ServiceState& state, net::Request& request, bool install) {
    return with_account(state, request, [&](const Session& session) {
        std::string suffix = install ? "/install" : "/files";
        if (!ends_with(request.rest, suffix)) return error_answer(404, "not_found", "No such admin call.");
        std::string id = request.rest.substr(0, request.rest.size() - suffix.size());
        // A skill that `skill_files` cannot find is 404 both for reading and for installing.
        auto files = skill_files(state.config.admin_dir, id);
        if (!files) return error_answer(404, "skill_not_found", "No skill with this id.");
        if (!install) return json_answer(200, *files);
        // The store records the install for this user and returns the new total, which the answer
        // reports.
        auto count = state.store->record_install(id, session.user.id);
        if (!count)
            return error_answer(500, "storage_failed", "The account service could not save its data; try again.");
        Json out;
        out["ok"] = true;
        out["id"] = id;
        out["installs"] = *count;
        return json_answer(200, out);
    });
}

// Every answer to a page of an allowed origin carries the CORS headers; tokens travel in headers, never cookies.
net::CorsPolicy cors_policy(const AccountsConfig& config) {
    net::CorsPolicy policy;
    // The lambda keeps its own copy of the allowed origins, so the policy does not depend on
    // `config` living on.
    policy.matches = [origins = config.allow_origins](std::string_view origin) {
        return origin_matches(origins, std::string(origin));
    };
    policy.allow_methods = "GET, POST, OPTIONS";
    policy.allow_headers = "Authorization, Content-Type, Accept";
    // Browsers may cache a preflight answer for ten minutes before asking again.
    policy.max_age_seconds = 600;
    return policy;
}

// Control characters (C0, DEL, C1), the Unicode line and paragraph separators, or bytes that are not UTF-8: none
// may reach a Location header.
bool has_control_or_bad_bytes(const std::string& value) {
    // `to_valid_utf8` changes any bytes that are not valid UTF-8, so a difference means the value
    // holds such bytes.
    if (to_valid_utf8(value) != value) return true;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto c = static_cast<unsigned char>(value[i]);
        auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0;
        if (c < 0x20 || c == 0x7f) return true;
        // UTF-8 encodes U+0080..U+009F as 0xC2 followed by 0x80..0x9F.
        if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return true;  // U+0080..U+009F
        // UTF-8 encodes U+2028 as E2 80 A8 and U+2029 as E2 80 A9.
        if (c == 0xe2 && next == 0x80 && i + 2 < value.size() &&
            (value[i + 2] == '\xa8' || value[i + 2] == '\xa9'))  // U+2028, U+2029
            return true;
    }
    return false;
}

}  // namespace

// With origin O, "/account" gives O + "/account". "//host" is refused because it names another
// host, and O + "?x" stays as is. A bare O gives O + "/". A value that only begins with O's text,
// such as O + ".other", is refused because its tail starts with '.'.
std::optional<std::string> allowed_return_to(const std::string& origin, const std::string& return_to) {
    std::string value = trim(return_to);
    // Backslashes, spaces, control characters and bad bytes are refused before any prefix test, so
    // none of them reaches the redirect.
    if (value.find_first_of("\\ ") != std::string::npos || has_control_or_bad_bytes(value)) return std::nullopt;
    if (starts_with(value, "/") && !starts_with(value, "//")) return origin + value;
    // The comparison ignores ASCII case, and the result is rebuilt from `origin`, so the
    // configured spelling of the origin is what gets redirected to.
    if (starts_with(to_lower_ascii(value), to_lower_ascii(origin))) {
        std::string tail = value.substr(origin.size());
        if (tail.empty()) return origin + "/";
        if (tail[0] == '/' || tail[0] == '?' || tail[0] == '#') return origin + tail;
    }
    return std::nullopt;
}

net::ServerOptions server_options() {
    net::ServerOptions options;
    // Caps request bodies at 64 KiB for every route.
    options.limits.max_body = 64 * 1024;
    return options;
}

void install_api(net::HttpServer& server, ServiceState& state) {
    // `add` and `add_prefix` wrap each handler with the CORS policy, so every routed answer
    // carries the headers for allowed origins.
    auto cors = cors_policy(state.config);
    auto add = [&](const char* method, const char* path, net::Handler handler) {
        server.route(method, path, net::with_cors(cors, std::move(handler)));
    };
    auto add_prefix = [&](const char* method, const char* prefix, net::Handler handler) {
        server.route_prefix(method, prefix, net::with_cors(cors, std::move(handler)));
    };
    // Answers a preflight on any path with a 204 shaped by the CORS policy.
    server.route_prefix("OPTIONS", "/", [cors](net::Request& request) {
        return net::preflight_answer(cors, request, net::Response::text(204, ""));
    });

    add("GET", "/health", [](net::Request&) { return net::Response::json(200, R"({"ok":true})"); });
    add("GET", "/", [](net::Request&) { return redirect("/account"); });
    add("GET", "/auth/providers", [](net::Request&) {
        Json provider;
        provider["id"] = "local";
        provider["label"] = "Local account";
        provider["available"] = true;
        Json out;
        out["items"] = Json::array({provider});
        return json_answer(200, out);
    });
    // The body and the `instanceId` length are checked before the per-address limiter is charged,
    // so malformed requests do not use up attempts. The answer gives the app a poll secret only it
    // knows and the browser URL to open.
    add("POST", "/auth/desktop/attempt", [&state](net::Request& request) {
        auto body = sidecar::json_object_body(request);
        if (!body) return sidecar::bad_request(make_error(body.error()));
        auto instance = sidecar::required_string(*body, "instanceId");
        if (!instance) return sidecar::bad_request(make_error(instance.error()));
        if (char_count(*instance) > kMaxInstanceIdChars)
            return error_answer(400, "invalid_request", "`instanceId` is too long.");
        if (auto wait = state.attempts.take(request.remote_address))
            return too_many(error_answer(429, "too_many_attempts",
                                         "Too many sign-in attempts from this address. Wait " + wait_words(wait) +
                                             " and try again."),
                            wait);
        auto attempt = state.store->create_attempt(*instance);
        if (!attempt)
            return error_answer(500, "storage_failed", "The account service could not save its data; try again.");
        Json out;
        out["attemptId"] = attempt->id;
        out["pollSecret"] = attempt->poll_secret;
        out["loginUrl"] = state.origin + "/login?attempt=" + percent_encode(attempt->id);
        return json_answer(200, out);
    });
    // With `rest` "abc/status", the id is "abc". An unknown id and a wrong `pollSecret` both give
    // the same 404, so the answer does not reveal which one failed.
    add_prefix("GET", "/auth/desktop/attempt/", [&state](net::Request& request) {
        const std::string suffix = "/status";
        auto not_found = [] {
            return error_answer(404, "attempt_not_found", "No sign-in attempt matches this id and secret.");
        };
        if (!ends_with(request.rest, suffix)) return not_found();
        std::string id = request.rest.substr(0, request.rest.size() - suffix.size());
        auto status = state.store->attempt_status(id, request.query_param("pollSecret").value_or(""));
        if (!status) return not_found();
        Json out;
        // Any status other than bound or expired is reported as "pending".
        out["status"] = *status == AttemptStatus::Bound     ? "bound"
                        : *status == AttemptStatus::Expired ? "expired"
                                                            : "pending";
        return json_answer(200, out);
    });
    // Both the attempt id and its poll secret are required; the store decides whether the attempt
    // is ready to become a session.
    add("POST", "/auth/desktop/exchange", [&state](net::Request& request) {
        auto body = sidecar::json_object_body(request);
        if (!body) return sidecar::bad_request(make_error(body.error()));
        auto id = sidecar::required_string(*body, "attemptId");
        if (!id) return sidecar::bad_request(make_error(id.error()));
        auto secret = sidecar::required_string(*body, "pollSecret");
        if (!secret) return sidecar::bad_request(make_error(secret.error()));
        return issued(state.store->exchange_attempt(*id, *secret));
    });
    add("POST", "/auth/session/exchange", [&state](net::Request& request) {
        auto body = sidecar::json_object_body(request);
        if (!body) return sidecar::bad_request(make_error(body.error()));
        auto grant = sidecar::required_string(*body, "grant");
        if (!grant) return sidecar::bad_request(make_error(grant.error()));
        return issued(state.store->exchange_grant(*grant));
    });
    // With no token the answer is a plain 200 with `authenticated: false`; only a token that is
    // present but unknown, expired or revoked gets 401.
    add("GET", "/auth/session/me", [&state](net::Request& request) {
        std::string token = bearer_token(request);
        if (token.empty()) return json_answer(200, Json{{"authenticated", false}});
        auto session = state.store->session(token, SessionKind::Desktop);
        if (!session) return unauthorized();
        return json_answer(200, session_json(*session));
    });
    // Always answers ok, even with no token; an unknown token is handed to `revoke_session` like
    // any other.
    add("POST", "/auth/logout", [&state](net::Request& request) {
        std::string token = bearer_token(request);
        if (!token.empty()) state.store->revoke_session(token);
        return json_answer(200, Json{{"ok", true}});
    });
    add("POST", "/auth/session/transfer", [&state](net::Request& request) { return transfer(state, request); });
    add("GET", "/auth/session/handoff", [&state](net::Request& request) { return handoff(state, request); });
    add("GET", "/login", [&state](net::Request& request) { return login_page(state, request); });
    add("POST", "/login", [&state](net::Request& request) { return login_submit(state, request); });
    add("GET", "/signin/complete-profile", [&state](net::Request& request) { return profile_page(state, request); });
    add("POST", "/signin/complete-profile", [&state](net::Request& request) { return profile_submit(state, request); });
    add("GET", "/account", [&state](net::Request& request) { return account_page(state, request); });
    add("GET", "/terms", [](net::Request&) { return terms_page(); });

    // Like the other `/api/open` calls, it needs a desktop session and reads the admin folder
    // afresh on each request.
    add("GET", "/api/open/skills", [&state](net::Request& request) {
        return with_account(state, request, [&](const Session&) {
            return json_answer(200, Json{{"items", list_skills(state.config.admin_dir)}});
        });
    });
    add_prefix("GET", "/api/open/skills/",
               [&state](net::Request& request) { return admin_skill_call(state, request, false); });
    add_prefix("POST", "/api/open/skills/",
               [&state](net::Request& request) { return admin_skill_call(state, request, true); });
    add("GET", "/api/open/workspace-sync/mcp", [&state](net::Request& request) {
        return with_account(state, request, [&](const Session&) {
            return json_answer(200, Json{{"items", list_json_items(state.config.admin_dir, "mcp")}});
        });
    });
    add("GET", "/api/open/scheduler", [&state](net::Request& request) {
        return with_account(state, request, [&](const Session&) {
            return json_answer(200, Json{{"items", list_json_items(state.config.admin_dir, "scheduler")}});
        });
    });
}

}  // namespace lanterna::accounts_program
