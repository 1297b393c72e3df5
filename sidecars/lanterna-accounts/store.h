#pragma once
// Everything the account service remembers, in one SQLite file in its data folder (owner-only, WAL): users,
// sessions, desktop sign-in attempts, one-time grants and hand-off codes. Secrets (tokens, poll secrets, grants,
// codes) are kept only as SHA-256 hashes, so the file alone signs nobody in.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/result.h"

namespace lanterna::sqlite {
class Database;
}

namespace lanterna::accounts_program {

inline constexpr const char* kDatabaseFileName = "accounts.db";
inline constexpr std::int64_t kAttemptLifetimeMs = 10 * 60 * 1000;
inline constexpr std::int64_t kGrantLifetimeMs = 5 * 60 * 1000;
inline constexpr std::int64_t kHandoffLifetimeMs = 2 * 60 * 1000;
inline constexpr std::int64_t kSessionLifetimeMs = 30LL * 24 * 60 * 60 * 1000;
// Writes prune at most this often (and opening the store always does).
inline constexpr std::int64_t kPruneEveryMs = 60 * 1000;

// Why a request was turned down: the HTTP status and the `{code, message}` the caller sees.
struct Refusal {
    int status = 400;
    std::string code;
    std::string message;
};
template <class T>
using Outcome = std::variant<T, Refusal>;

struct User {
    std::string id;
    std::string display_name;
    std::string phone;  // "" when none was given
};

// Desktop sessions answer Bearer tokens; web sessions live in the browser's cookie only.
enum class SessionKind { Desktop, Web };

struct Session {
    std::string token;  // the secret itself: known only when just issued or presented
    User user;
};

struct NewAttempt {
    std::string id;
    std::string poll_secret;
};

enum class AttemptStatus { Pending, Bound, Expired };

struct AttemptView {
    AttemptStatus status = AttemptStatus::Pending;
    std::string form_nonce;
};

struct BoundLogin {
    User user;
    std::string grant;      // one-time, for the deep link back to the app
    std::string web_token;  // the browser's session, for the profile page
};

// Milliseconds since the epoch; tests move it to see things expire.
using Clock = std::function<std::int64_t()>;

struct Pruned {
    int users = 0;
    int sessions = 0;
};

class Store {
public:
    // `clock`: none reads the system clock.
    static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir, Clock clock = {});
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    Result<NewAttempt> create_attempt(const std::string& instance_id);
    // Status for the poller; none when the attempt is unknown or the secret is wrong (told apart by nobody).
    std::optional<AttemptStatus> attempt_status(const std::string& id, const std::string& poll_secret);
    // For the login page: none when unknown.
    std::optional<AttemptView> attempt_for_form(const std::string& id);
    // The login form's confirmation: checks the form nonce and binds the attempt to a user.
    Outcome<BoundLogin> bind_attempt(const std::string& id, const std::string& form_nonce,
                                     const std::string& display_name, const std::string& phone);
    // Finishing a bound attempt: a desktop session, once.
    Outcome<Session> exchange_attempt(const std::string& id, const std::string& poll_secret);
    Outcome<Session> exchange_grant(const std::string& grant);

    // The session of a token of that kind, when it is known, not revoked and not expired.
    std::optional<Session> session(const std::string& token, SessionKind kind);
    void revoke_session(const std::string& token);
    // Every session (or a user's): answers how many were revoked.
    Result<int> revoke_sessions(const std::optional<std::string>& user_id);

    // A one-time code that turns into a web session for the same user.
    Result<std::string> create_handoff(const std::string& user_id, const std::string& return_to);
    // The web session token and where to go, once.
    std::optional<std::pair<std::string, std::string>> redeem_handoff(const std::string& code);

    Outcome<User> update_profile(const std::string& user_id, const std::string& display_name, const std::string& phone);
    // Counts an install of an admin skill; answers the new count.
    Result<std::int64_t> record_install(const std::string& skill_id, const std::string& user_id);

    // Drops what nobody can use any more: run-out attempts, grants, hand-off codes and sessions, and users that
    // hold no desktop session once their sign-in's time is up (every confirmation makes a new user, so nothing
    // can reach them again), with their browser sessions.
    Result<Pruned> prune();

private:
    Store(std::unique_ptr<sqlite::Database> db, Clock clock);
    std::int64_t now() const { return clock_(); }
    Result<Session> issue_session(const User& user, SessionKind kind);
    std::optional<User> user_by_id(const std::string& id);
    Result<Pruned> prune_locked();
    // Prunes when the last pruning is `kPruneEveryMs` old; a failure only leaves the rows for next time.
    void prune_when_due();

    std::unique_ptr<sqlite::Database> db_;  // its mutex guards every use
    Clock clock_;
    std::int64_t last_prune_ = 0;
};

// A fresh secret: 32 random bytes as 64 hexadecimal characters.
std::string new_secret();
// Equal strings, taking the same time wherever they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace lanterna::accounts_program
