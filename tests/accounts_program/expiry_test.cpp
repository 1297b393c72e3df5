// What the clock ends: attempts after 10 minutes, grants after 5, hand-off codes after 2, sessions after 30 days;
// and what pruning then drops.
#include <gtest/gtest.h>

#include <atomic>

#include "lanterna-accounts/store.h"
#include "support/temp_env.h"

namespace lanterna::testing {
namespace {

using accounts_program::AttemptStatus;
using accounts_program::BoundLogin;
using accounts_program::Refusal;
using accounts_program::Session;
using accounts_program::SessionKind;
using accounts_program::Store;

constexpr std::int64_t kMinute = 60 * 1000;

class Expiry : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        auto opened = Store::open(root / "data", [this] { return clock.load(); });
        ASSERT_TRUE(opened) << opened.error();
        store = std::move(opened).value();
    }
    // A confirmed attempt: its id, poll secret and grant.
    std::tuple<std::string, std::string, std::string> confirmed() {
        auto attempt = store->create_attempt("desktop-test");
        EXPECT_TRUE(attempt);
        auto view = store->attempt_for_form(attempt->id);
        auto bound = store->bind_attempt(attempt->id, view->form_nonce, "Ada", "");
        EXPECT_TRUE(std::holds_alternative<BoundLogin>(bound));
        return {attempt->id, attempt->poll_secret, std::get<BoundLogin>(bound).grant};
    }
    static std::string code_of(const accounts_program::Outcome<Session>& outcome) {
        if (auto* refusal = std::get_if<Refusal>(&outcome))
            return std::to_string(refusal->status) + " " + refusal->code;
        return "ok";
    }

    std::atomic<std::int64_t> clock{1'700'000'000'000};
    std::unique_ptr<Store> store;
};

TEST_F(Expiry, AttemptsExpireAfterTenMinutesUnlessConfirmed) {
    struct Case {
        std::int64_t wait;
        const char* status;
    } cases[] = {{9 * kMinute, "pending"}, {10 * kMinute + 1, "expired"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto attempt = store->create_attempt("desktop-test");
        ASSERT_TRUE(attempt);
        auto nonce = store->attempt_for_form(attempt->id)->form_nonce;
        clock += c.wait;
        auto status = store->attempt_status(attempt->id, attempt->poll_secret);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status == AttemptStatus::Pending ? "pending" : "expired", std::string(c.status));
        auto bound = store->bind_attempt(attempt->id, nonce, "Ada", "");
        if (std::string(c.status) == "expired") {
            ASSERT_TRUE(std::holds_alternative<Refusal>(bound));
            EXPECT_EQ(std::get<Refusal>(bound).status, 410);
        } else {
            EXPECT_TRUE(std::holds_alternative<BoundLogin>(bound));
        }
    }
}

TEST_F(Expiry, ExchangesRefuseWhatHasRunOut) {
    auto [id, secret, grant] = confirmed();
    auto [id2, secret2, grant2] = confirmed();
    clock += 5 * kMinute + 1;
    EXPECT_EQ(code_of(store->exchange_grant(grant)), "410 grant_expired");
    EXPECT_EQ(code_of(store->exchange_attempt(id, secret)), "ok");  // attempts give ten minutes
    clock += 5 * kMinute;
    EXPECT_EQ(code_of(store->exchange_attempt(id2, secret2)), "410 attempt_expired");
}

TEST_F(Expiry, SessionsAndHandoffsRunOut) {
    auto [id, secret, grant] = confirmed();
    auto issued = store->exchange_grant(grant);
    ASSERT_TRUE(std::holds_alternative<Session>(issued));
    auto token = std::get<Session>(issued).token;
    auto user = std::get<Session>(issued).user.id;

    auto fresh = store->create_handoff(user, "http://127.0.0.1/account");
    auto stale = store->create_handoff(user, "http://127.0.0.1/account");
    ASSERT_TRUE(fresh && stale);
    clock += 2 * kMinute - 1;
    EXPECT_TRUE(store->redeem_handoff(*fresh));
    clock += 2;
    EXPECT_FALSE(store->redeem_handoff(*stale));

    EXPECT_TRUE(store->session(token, SessionKind::Desktop));
    EXPECT_FALSE(store->session(token, SessionKind::Web));
    clock += 30LL * 24 * 60 * kMinute;
    EXPECT_FALSE(store->session(token, SessionKind::Desktop));
}

TEST_F(Expiry, WritesPruneUsersNobodyCanReachAndRunOutSessions) {
    // One sign-in the desktop never finished (its browser session shows whether the user is still there), one it did.
    auto attempt = store->create_attempt("desktop-test");
    ASSERT_TRUE(attempt);
    auto bound = store->bind_attempt(attempt->id, store->attempt_for_form(attempt->id)->form_nonce, "Ada", "");
    ASSERT_TRUE(std::holds_alternative<BoundLogin>(bound));
    auto abandoned_web = std::get<BoundLogin>(bound).web_token;
    auto [used_id, used_secret, used_grant] = confirmed();
    auto issued = store->exchange_grant(used_grant);
    ASSERT_TRUE(std::holds_alternative<Session>(issued));
    auto token = std::get<Session>(issued).token;

    // Within the attempt's lifetime the desktop may still finish: a write keeps the user.
    clock += 9 * kMinute;
    ASSERT_TRUE(store->create_attempt("desktop-test"));
    EXPECT_TRUE(store->session(abandoned_web, SessionKind::Web));

    // Past it, the next write drops the user the desktop never reached; the used one stays.
    clock += 2 * kMinute;
    ASSERT_TRUE(store->create_attempt("desktop-test"));
    EXPECT_FALSE(store->session(abandoned_web, SessionKind::Web));
    EXPECT_TRUE(store->session(token, SessionKind::Desktop));
    auto pruned = store->prune();
    ASSERT_TRUE(pruned);
    EXPECT_EQ(pruned->users, 0) << "the write already pruned";

    // Once its sessions have run out, nobody can reach the used one either.
    clock += 30LL * 24 * 60 * kMinute;
    pruned = store->prune();
    ASSERT_TRUE(pruned);
    EXPECT_EQ(pruned->users, 1);
    EXPECT_EQ(pruned->sessions, 2);  // its desktop and browser sessions
}

}  // namespace
}  // namespace lanterna::testing
