// The sign-in flows against the real program: polling, the deep-link grant, the login form's checks, revocation,
// the phone-less account and its profile page, and the web hand-off.
#include <gtest/gtest.h>

#include "accounts_program/accounts_program.h"
#include "lanterna-accounts/store.h"

namespace lanterna::testing {
namespace {

// Each test gets its own service, started in SetUp with default options; the helpers wrap the HTTP
// calls the tests repeat.
class SignIn : public AccountsProgramTest {
protected:
    // A fatal failure here skips the test body, so tests use server without checking it again.
    void SetUp() override {
        AccountsProgramTest::SetUp();
        server = start();
        ASSERT_NE(server, nullptr);
    }
    // Folds three outcomes into one string: no HTTP answer, a non-200 status as its number (such
    // as "404"), or the JSON status field.
    std::string status_of(const Attempt& attempt, const std::string& secret) {
        auto res = server->client().Get("/auth/desktop/attempt/" + attempt.id + "/status?pollSecret=" + secret);
        if (!res) return "no answer";
        if (res->status != 200) return std::to_string(res->status);
        return body_json(res).value("status", "");
    }
    // Polling path: trades the attempt id together with its poll secret for a session.
    httplib::Result exchange(const Attempt& attempt) {
        return server->client().Post(
            "/auth/desktop/exchange",
            to_compact_json(Json{{"attemptId", attempt.id}, {"pollSecret", attempt.poll_secret}}), "application/json");
    }
    // Deep-link path: trades the one-time grant alone, with no attempt id.
    httplib::Result exchange_grant(const std::string& grant) {
        return server->client().Post("/auth/session/exchange", to_compact_json(Json{{"grant", grant}}),
                                     "application/json");
    }
    httplib::Result me(const std::string& token) { return server->client().Get("/auth/session/me", bearer(token)); }

    std::unique_ptr<RunningAccounts> server;
};

// The sign-in screen links the terms before anyone is signed in; a signed-in hand-off lands there too.
TEST_F(SignIn, TermsPageOpensWithAndWithoutASession) {
    auto anonymous = server->client().Get("/terms");
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->status, 200);
    EXPECT_NE(anonymous->body.find("Terms of service"), std::string::npos);
    EXPECT_EQ(anonymous->body.find("Sign-in needed"), std::string::npos);

    std::string token = sign_in(*server, "Ada");
    // Asks for a web hand-off that returns to /terms; removing the origin from redirectUrl leaves
    // the path the client requests.
    auto transfer =
        server->client().Post("/auth/session/transfer", bearer(token),
                              to_compact_json(Json{{"returnTo", "/terms"}, {"target", "web"}}), "application/json");
    ASSERT_TRUE(transfer);
    ASSERT_EQ(transfer->status, 200) << transfer->body;
    std::string redirect = body_json(transfer)["redirectUrl"].get<std::string>();
    auto handed = server->client().Get(redirect.substr(server->origin().size()));
    ASSERT_TRUE(handed);
    // Following the hand-off lands on the absolute /terms URL on this service's origin.
    EXPECT_EQ(handed->get_header_value("Location"), server->origin() + "/terms");
}

TEST_F(SignIn, ProvidersNameTheLocalProvider) {
    auto res = server->client().Get("/auth/providers");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // Exactly one provider is listed, and it is available.
    EXPECT_EQ(body_json(res)["items"], Json::parse(R"([{"id":"local","label":"Local account","available":true}])"));
}

TEST_F(SignIn, PollingFlowExchangesOnceAndSignsOut) {
    auto attempt = start_attempt(*server);
    ASSERT_FALSE(attempt.id.empty());
    EXPECT_EQ(attempt.login_url, server->origin() + "/login?attempt=" + attempt.id);
    EXPECT_EQ(attempt.poll_secret.size(), 64u);
    EXPECT_EQ(status_of(attempt, attempt.poll_secret), "pending");
    // A wrong secret and an unknown attempt look the same.
    EXPECT_EQ(status_of(attempt, std::string(64, 'a')), "404");
    // An empty secret is refused the same way as a wrong one.
    EXPECT_EQ(status_of(attempt, ""), "404");
    // Only the id matters to status_of, so the other two fields are left empty.
    EXPECT_EQ(status_of(Attempt{"nope", "", ""}, attempt.poll_secret), "404");
    // Exchanging before the form is confirmed is a conflict (409), not a missing resource.
    auto early = exchange(attempt);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status, 409);
    EXPECT_EQ(body_json(early)["code"], "attempt_pending");

    // The phone is typed with spaces, and the session returns it with the spaces removed.
    auto confirmed = confirm(*server, attempt.id, form_nonce(*server, attempt.id), "Ada Lovelace", "+44 20 7946 0958");
    ASSERT_EQ(confirmed.status, 200) << confirmed.page;
    EXPECT_EQ(status_of(attempt, attempt.poll_secret), "bound");

    auto first = exchange(attempt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    auto answer = body_json(first);
    // The token is repeated inside the session object, which /auth/session/me later returns
    // unchanged.
    std::string token = answer["token"];
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(answer["session"]["authenticated"], true);
    EXPECT_EQ(answer["session"]["token"], token);
    EXPECT_EQ(answer["session"]["provider"], "local");
    EXPECT_EQ(answer["session"]["user"]["displayName"], "Ada Lovelace");
    EXPECT_EQ(answer["session"]["user"]["phone"], "+442079460958");

    // A second exchange of the same attempt is refused, so each attempt yields one token.
    auto second = exchange(attempt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(body_json(second)["code"], "attempt_already_exchanged");

    auto session = me(token);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->status, 200);
    EXPECT_EQ(body_json(session), answer["session"]);
    // Logout takes the token as a bearer header and an empty body.
    auto out = server->client().Post("/auth/logout", bearer(token), "", "application/json");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, 200);
    // A logged-out token gets 401 with authenticated false, whereas no token at all gets 200, as
    // shown below.
    auto after = me(token);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 401);
    EXPECT_EQ(body_json(after)["authenticated"], false);
    EXPECT_EQ(body_json(after)["code"], "unauthorized");
    // No token at all is simply signed out.
    auto none = server->client().Get("/auth/session/me");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 200);
    EXPECT_EQ(body_json(none), Json::parse(R"({"authenticated":false})"));
}

TEST_F(SignIn, GrantFromTheDeepLinkIsExchangedOnce) {
    auto attempt = start_attempt(*server);
    auto confirmed = confirm(*server, attempt.id, form_nonce(*server, attempt.id), "Grace");
    ASSERT_EQ(confirmed.status, 200);
    // The confirm page carries the deep link, with its ampersand HTML-escaped before
    // provider=local.
    ASSERT_EQ(confirmed.grant.size(), 64u) << confirmed.page;
    EXPECT_NE(confirmed.page.find("&amp;provider=local"), std::string::npos);

    auto first = exchange_grant(confirmed.grant);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(body_json(first)["session"]["user"]["displayName"], "Grace");
    auto token = body_json(first)["token"].get<std::string>();
    EXPECT_EQ(me(token)->status, 200);

    // A used grant is 410 grant_used. Any value never issued as a grant, even the attempt's real
    // poll secret, is 401 invalid_grant.
    struct Case {
        const char* name;
        std::string grant;
        int status;
        const char* code;
    } cases[] = {
        {"replayed", confirmed.grant, 410, "grant_used"},
        {"forged", std::string(64, 'f'), 401, "invalid_grant"},
        {"poll secret as grant", attempt.poll_secret, 401, "invalid_grant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto res = exchange_grant(c.grant);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        auto body = body_json(res);
        EXPECT_EQ(body["code"], c.code);
        // Every refusal carries a non-empty message and never a token.
        EXPECT_FALSE(body.value("message", "").empty());
        EXPECT_FALSE(body.contains("token"));
    }
    // A grant made only of whitespace is a malformed request, 400.
    auto blank = exchange_grant("  ");
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->status, 400);
}

TEST_F(SignIn, LoginFormNeedsItsOwnNonceAndValidFields) {
    auto attempt = start_attempt(*server);
    auto other = start_attempt(*server);
    std::string nonce = form_nonce(*server, attempt.id);
    ASSERT_EQ(nonce.size(), 32u);
    // Every case targets the valid attempt except the unknown one. Nonce failures are 403, the
    // unknown attempt 404, and field failures 400.
    struct Case {
        const char* name;
        std::string attempt, nonce, display_name, phone;
        int status;
    } cases[] = {
        {"no nonce", attempt.id, "", "Eve", "+4915112345678", 403},
        {"wrong nonce", attempt.id, std::string(32, '0'), "Eve", "+4915112345678", 403},
        {"another attempt's nonce", attempt.id, form_nonce(*server, other.id), "Eve", "+4915112345678", 403},
        {"unknown attempt", "0123", nonce, "Eve", "+4915112345678", 404},
        {"blank name", attempt.id, nonce, "   ", "+4915112345678", 400},
        {"name too long", attempt.id, nonce, std::string(65, 'x'), "+4915112345678", 400},
        // Lanterna lets no account in without a phone: the login page asks for it at once.
        {"no phone", attempt.id, nonce, "Eve", "", 400},
        {"blank phone", attempt.id, nonce, "Eve", "   ", 400},
        {"letters in phone", attempt.id, nonce, "Eve", "call me", 400},
        {"short phone", attempt.id, nonce, "Eve", "123", 400},
    };
    // After every refused submission no grant or cookie is issued and the attempt stays pending,
    // so each later case still starts from an unconfirmed attempt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto confirmed = confirm(*server, c.attempt, c.nonce, c.display_name, c.phone);
        EXPECT_EQ(confirmed.status, c.status);
        EXPECT_TRUE(confirmed.grant.empty());
        EXPECT_TRUE(confirmed.cookie.empty());
        EXPECT_EQ(status_of(attempt, attempt.poll_secret), "pending");
    }
    // A missing phone shows its own message on the redisplayed form.
    EXPECT_NE(confirm(*server, attempt.id, nonce, "Eve", "").page.find("Enter a phone number."), std::string::npos);
    // A field error shows the form again with what was typed, escaped.
    auto again = confirm(*server, attempt.id, nonce, "<b>Eve</b>", "x");
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.page.find("&lt;b&gt;Eve&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(again.page.find("<b>Eve"), std::string::npos);

    // confirm without a phone argument succeeds, so its default phone is valid; confirming the
    // same attempt again is 409.
    EXPECT_EQ(confirm(*server, attempt.id, nonce, "Eve").status, 200);
    EXPECT_EQ(confirm(*server, attempt.id, nonce, "Mallory").status, 409);
    auto res = server->client().Get("/login?attempt=" + attempt.id);
    ASSERT_TRUE(res);
    EXPECT_EQ(hidden_value(res->body, "nonce"), "");  // no form for a confirmed attempt
    // An unknown attempt id on the login page is 404.
    auto unknown = server->client().Get("/login?attempt=unknown");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 404);
}

TEST_F(SignIn, RevokeCommandEndsSessions) {
    std::string ada = sign_in(*server, "Ada");
    std::string bob = sign_in(*server, "Bob");
    std::string ada_id = body_json(me(ada))["user"]["id"];

    // Revoke runs as a separate process on the same data folder while the server keeps running,
    // and the server honours it on the next request.
    auto by_user = run({"revoke", "--user", ada_id, "--data-dir", data_dir().string()});
    EXPECT_EQ(by_user.exit_code, 0) << by_user.stderr_bytes;
    // There are two sessions: the desktop token from sign_in and the browser session that the
    // login form set.
    EXPECT_NE(by_user.stdout_bytes.find("revoked 2 sessions"), std::string::npos) << by_user.stdout_bytes;  // + web
    EXPECT_EQ(me(ada)->status, 401);
    EXPECT_EQ(me(bob)->status, 200);

    // --all ends the other user's session as well.
    auto all = run({"revoke", "--all", "--data-dir", data_dir().string()});
    EXPECT_EQ(all.exit_code, 0) << all.stderr_bytes;
    EXPECT_EQ(me(bob)->status, 401);
    // A revoked token cannot fetch admin content either.
    EXPECT_EQ(server->client().Get("/api/open/skills", bearer(bob))->status, 401);
}

TEST_F(SignIn, UserWithoutPhoneCompletesTheProfile) {
    auto attempt = start_attempt(*server);
    auto confirmed = confirm(*server, attempt.id, form_nonce(*server, attempt.id), "Lin", "+4915112345678");
    ASSERT_EQ(confirmed.status, 200);
    // The cookie is the browser session from the login form, and it is what opens the profile
    // page.
    ASSERT_FALSE(confirmed.cookie.empty());
    auto token = body_json(exchange(attempt))["token"].get<std::string>();
    // The login page asks for a phone, so an account without one comes from elsewhere (older data).
    {
        // Opens the store directly on the running server's folder to clear the phone; the next me
        // call already sees it empty.
        auto opened = accounts_program::Store::open(data_dir());
        ASSERT_TRUE(opened) << opened.error();
        auto cleared = (*opened)->update_profile(body_json(me(token))["user"]["id"].get<std::string>(), "Lin", "");
        ASSERT_TRUE(std::holds_alternative<accounts_program::User>(cleared));
    }
    EXPECT_EQ(body_json(me(token))["user"]["phone"], "");

    const std::string path = "/signin/complete-profile?client=desktop&instanceId=desktop-test";
    // Without the cookie the page shows the sign-in-needed notice instead of the form.
    auto anonymous = server->client().Get(path);
    ASSERT_TRUE(anonymous);
    EXPECT_NE(anonymous->body.find("Sign-in needed"), std::string::npos);
    httplib::Headers cookie = {{"Cookie", confirmed.cookie}};
    auto form = server->client().Get(path, cookie);
    ASSERT_TRUE(form);
    ASSERT_EQ(form->status, 200);
    std::string nonce = hidden_value(form->body, "nonce");
    ASSERT_FALSE(nonce.empty());

    // Posts the profile form with the given headers, nonce and phone; the display name stays
    // fixed.
    auto post = [&](const httplib::Headers& headers, const std::string& nonce_value, const std::string& phone) {
        return server->client().Post("/signin/complete-profile", headers,
                                     form_body({{"nonce", nonce_value}, {"displayName", "Lin"}, {"phone", phone}}),
                                     "application/x-www-form-urlencoded");
    };
    // A missing nonce gives 403, a missing cookie 401 and an empty phone 400, and none of them
    // changes the stored phone.
    EXPECT_EQ(post(cookie, "", "+8613800138000")->status, 403);
    EXPECT_EQ(post({}, nonce, "+8613800138000")->status, 401);
    EXPECT_EQ(post(cookie, nonce, "")->status, 400);
    EXPECT_EQ(body_json(me(token))["user"]["phone"], "");
    // The desktop token is no cookie: it does not open the page.
    EXPECT_NE(server->client().Get(path, {{"Cookie", "lanterna_accounts=" + token}})->body.find("Sign-in needed"),
              std::string::npos);

    // Spaces are removed on save: "+86 138 0013 8000" is stored as "+8613800138000".
    auto saved = post(cookie, nonce, "+86 138 0013 8000");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->status, 200) << saved->body;
    EXPECT_EQ(body_json(me(token))["user"]["phone"], "+8613800138000");
}

TEST_F(SignIn, TransferHandsTheSessionToThisServiceOnly) {
    std::string token = sign_in(*server, "Ada");
    auto transfer = [&](const Json& body, const std::string& with_token) {
        return server->client().Post("/auth/session/transfer", bearer(with_token), to_compact_json(body),
                                     "application/json");
    };
    // No token and an unknown token are both 401.
    EXPECT_EQ(transfer(Json::object(), "")->status, 401);
    EXPECT_EQ(transfer(Json::object(), std::string(64, 'a'))->status, 401);

    std::string origin = server->origin();
    // Accepted are an omitted value (which defaults to /account), a relative path with its query
    // and fragment kept, or an absolute URL on this origin. Refused are other hosts,
    // scheme-relative and backslash paths, origin-prefix tricks with a dot or @, javascript:, and
    // any control or separator character, ASCII or Unicode.
    struct Case {
        std::string return_to;
        std::string location;  // "" when refused
    } cases[] = {
        {"", origin + "/account"},
        {"/account?tab=1#top", origin + "/account?tab=1#top"},
        {origin + "/skills", origin + "/skills"},
        {"https://evil.example/steal", ""},
        {"//evil.example/steal", ""},
        {origin + ".evil.example/", ""},
        {origin + "@evil.example/", ""},
        {"/\\evil.example", ""},
        {"javascript:alert(1)", ""},
        {"/\u8d26\u6237", origin + "/\u8d26\u6237"},  // non-ASCII text is not a control character
        // Control characters and line separators would reach the Location header as they are.
        {"/a\x0b"
         "b",
         ""},
        {"/a\x1b"
         "b",
         ""},
        {std::string("/a\0b", 4), ""},
        {"/a\x7f"
         "b",
         ""},
        {"/a\u0085b", ""},
        {"/a\u009fb", ""},
        {"/a\u2028b", ""},
        {origin + "/a\u2029b", ""},
        {"/a\rLocation: https://evil.example", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.return_to);
        Json body = {{"target", "web"}};
        // An empty case leaves out returnTo altogether, which selects the default target.
        if (!c.return_to.empty()) body["returnTo"] = c.return_to;
        auto res = transfer(body, token);
        ASSERT_TRUE(res);
        if (c.location.empty()) {
            EXPECT_EQ(res->status, 400);
            EXPECT_EQ(body_json(res)["code"], "invalid_return_to");
            continue;
        }
        ASSERT_EQ(res->status, 200) << res->body;
        std::string url = body_json(res)["redirectUrl"];
        // The rfind call with position 0 is a prefix test: the URL must start with this origin's
        // hand-off endpoint.
        ASSERT_EQ(url.rfind(origin + "/auth/session/handoff?code=", 0), 0u) << url;
        std::string target = url.substr(origin.size());
        auto follow = server->client().Get(target);
        ASSERT_TRUE(follow);
        EXPECT_EQ(follow->status, 302);
        EXPECT_EQ(follow->get_header_value("Location"), c.location);
        // The hand-off sets the browser session as an HttpOnly cookie.
        EXPECT_NE(follow->get_header_value("Set-Cookie").find("HttpOnly"), std::string::npos);
        EXPECT_EQ(server->client().Get(target)->status, 410);  // the code works once
    }
    // Any target other than web is refused with 400.
    EXPECT_EQ(transfer({{"target", "other"}}, token)->status, 400);
    // The fallback after a 401: a page, no redirect.
    auto fallback = server->client().Get("/auth/session/handoff?target=admin&returnTo=https%3A%2F%2Fevil.example");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->status, 200);
    EXPECT_NE(fallback->body.find("Sign-in needed"), std::string::npos);
    EXPECT_FALSE(fallback->has_header("Location"));
}

TEST_F(SignIn, CorsAnswersOnlyTheAllowedOrigins) {
    struct Case {
        std::string origin;
        bool allowed;
    } cases[] = {
        {"lanterna-app://app", true},    {"http://127.0.0.1:4173", true},
        {"http://localhost:5173", true}, {"http://127.0.0.1.evil.example:80", false},
        {"https://evil.example", false}, {"null", false},
    };
    // Preflight always answers 204. Only an allowed origin is echoed back, together with
    // Authorization among the allowed headers. A plain GET echoes the same way and never sends
    // Allow-Credentials.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.origin);
        auto pre = server->client().Options("/api/open/skills", {{"Origin", c.origin},
                                                                 {"Access-Control-Request-Method", "GET"},
                                                                 {"Access-Control-Request-Headers", "authorization"}});
        ASSERT_TRUE(pre);
        EXPECT_EQ(pre->status, 204);
        EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
        if (c.allowed) {
            EXPECT_NE(pre->get_header_value("Access-Control-Allow-Headers").find("Authorization"), std::string::npos);
        }
        auto get = server->client().Get("/auth/providers", {{"Origin", c.origin}});
        ASSERT_TRUE(get);
        EXPECT_EQ(get->get_header_value("Access-Control-Allow-Origin"), c.allowed ? c.origin : "");
        EXPECT_FALSE(get->has_header("Access-Control-Allow-Credentials"));
    }
}

}  // namespace
}  // namespace lanterna::testing
