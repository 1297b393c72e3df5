// What keeps one client from filling the service: per-address limits on sign-in attempts and confirmations
// (429 with Retry-After, nothing made), and users nobody can reach any more dropped when the service starts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "accounts_program/accounts_program.h"
#include "core/clock.h"
#include "lanterna-accounts/peer_limit.h"
#include "lanterna-accounts/store.h"
#include "lanterna-accounts/web.h"

namespace lanterna::testing {
namespace {

using accounts_program::BoundLogin;
using accounts_program::PeerLimit;
using accounts_program::Session;
using accounts_program::Store;

class Abuse : public AccountsProgramTest {};

std::int64_t retry_after(const httplib::Response& res) {
    auto value = res.get_header_value("Retry-After");
    return value.empty() ? -1 : std::stoll(value);
}

// Calls until the answer is 429, at most `most` times: that answer (none when it never came) and how many calls
// went through before it. The allowance refills as time goes on, so a slow machine may get a few more through.
std::pair<std::optional<httplib::Response>, int> until_refused(int most, const std::function<httplib::Result()>& call) {
    for (int passed = 0; passed < most; ++passed) {
        auto res = call();
        if (!res) {
            ADD_FAILURE() << "no answer";
            return {std::nullopt, passed};
        }
        if (res->status == 429) return {*res, passed};
        if (res->status != 200) {
            ADD_FAILURE() << res->status << " " << res->body;
            return {std::nullopt, passed};
        }
    }
    return {std::nullopt, most};
}

TEST_F(Abuse, SignInsFromOneAddressAreLimited) {
    auto server = start();
    ASSERT_NE(server, nullptr);
    auto client = server->client();
    std::vector<Attempt> attempts;
    auto [refused_confirm, confirmed] = until_refused(40, [&] {
        attempts.push_back(start_attempt(*server));
        const auto& attempt = attempts.back();
        return client.Post("/login",
                           form_body({{"attempt", attempt.id},
                                      {"nonce", form_nonce(*server, attempt.id)},
                                      {"displayName", "Ada"},
                                      {"phone", "+4915112345678"}}),
                           "application/x-www-form-urlencoded");
    });
    ASSERT_TRUE(refused_confirm) << "confirmations were never limited";
    EXPECT_GE(confirmed, 20);
    EXPECT_NE(refused_confirm->body.find("Too many sign-ins from this address"), std::string::npos);
    EXPECT_GE(retry_after(*refused_confirm), 1);
    EXPECT_LE(retry_after(*refused_confirm), 3);
    // The refused confirmation made nothing: its attempt still waits, and can be confirmed later.
    auto status =
        client.Get("/auth/desktop/attempt/" + attempts.back().id + "/status?pollSecret=" + attempts.back().poll_secret);
    EXPECT_EQ(body_json(status).value("status", ""), "pending");
    // Finishing sign-ins and using sessions are not limited.
    auto exchanged =
        client.Post("/auth/desktop/exchange",
                    to_compact_json(Json{{"attemptId", attempts[0].id}, {"pollSecret", attempts[0].poll_secret}}),
                    "application/json");
    ASSERT_TRUE(exchanged && exchanged->status == 200);
    std::string token = body_json(exchanged).value("token", "");
    EXPECT_EQ(client.Get("/auth/session/me", bearer(token))->status, 200);

    auto [refused_attempt, more] = until_refused(40, [&] {
        return client.Post("/auth/desktop/attempt", R"({"instanceId":"desktop-test"})", "application/json");
    });
    ASSERT_TRUE(refused_attempt) << "attempts were never limited";
    EXPECT_GE(static_cast<int>(attempts.size()) + more, 30);
    auto body = Json::parse(refused_attempt->body, nullptr, false);
    EXPECT_EQ(body.value("code", ""), "too_many_attempts");
    EXPECT_NE(body.value("message", "").find("Too many sign-in attempts"), std::string::npos) << body.dump();
    EXPECT_GE(retry_after(*refused_attempt), 1);
    EXPECT_LE(retry_after(*refused_attempt), 2);
    EXPECT_EQ(client.Get("/auth/session/me", bearer(token))->status, 200);
}

TEST_F(Abuse, AnAddressGetsItsAllowanceBackOverTime) {
    std::int64_t now = 1'700'000'000'000;
    PeerLimit limit(3, 2000, [&] { return now; });
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.take("10.0.0.1"), 0) << i;
    EXPECT_EQ(limit.take("10.0.0.1"), 2);  // seconds until the next one
    EXPECT_EQ(limit.take("10.0.0.2"), 0) << "another address has its own allowance";
    now += 1500;
    EXPECT_EQ(limit.take("10.0.0.1"), 1);
    now += 500;
    EXPECT_EQ(limit.take("10.0.0.1"), 0);
    EXPECT_EQ(limit.take("10.0.0.1"), 2);
    now += 6000;  // a quiet while refills the whole burst, no more
    for (int i = 0; i < 3; ++i) EXPECT_EQ(limit.take("10.0.0.1"), 0) << i;
    EXPECT_GT(limit.take("10.0.0.1"), 0);
    // Thousands of addresses later the first ones are forgotten, not refused.
    for (int i = 0; i < 5000; ++i) EXPECT_EQ(limit.take("fd00::" + std::to_string(i)), 0);
}

TEST_F(Abuse, StartingDropsUsersNobodyCanReach) {
    std::string abandoned_cookie, used_cookie, used_token;
    {
        // Sign-ins from an hour ago, one the desktop never finished.
        auto opened = Store::open(data_dir(), [] { return static_cast<std::int64_t>(now_ms()) - 3600 * 1000; });
        ASSERT_TRUE(opened) << opened.error();
        auto& store = **opened;
        for (bool finish : {false, true}) {
            auto attempt = store.create_attempt("desktop-test");
            ASSERT_TRUE(attempt);
            auto bound = store.bind_attempt(attempt->id, store.attempt_for_form(attempt->id)->form_nonce, "Ada", "");
            ASSERT_TRUE(std::holds_alternative<BoundLogin>(bound));
            std::string cookie =
                std::string(accounts_program::kWebCookie) + "=" + std::get<BoundLogin>(bound).web_token;
            if (!finish) {
                abandoned_cookie = cookie;
                continue;
            }
            used_cookie = cookie;
            auto session = store.exchange_attempt(attempt->id, attempt->poll_secret);
            ASSERT_TRUE(std::holds_alternative<Session>(session));
            used_token = std::get<Session>(session).token;
        }
    }
    auto server = start();
    ASSERT_NE(server, nullptr);
    auto client = server->client();
    auto account_page = [&](const std::string& cookie) {
        auto res = client.Get("/account", {{"Cookie", cookie}});
        return res ? res->body : "";
    };
    EXPECT_NE(account_page(abandoned_cookie).find("Sign-in needed"), std::string::npos);
    EXPECT_NE(account_page(used_cookie).find("Your account"), std::string::npos);
    EXPECT_EQ(client.Get("/auth/session/me", bearer(used_token))->status, 200);
}

}  // namespace
}  // namespace lanterna::testing
