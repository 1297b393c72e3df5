/*
 * Keeps the accounts database in SQLite behind one Store: users, sessions, sign-in attempts,
 * one-time grants, hand-off codes and skill install records. A sign-in runs through it in order.
 * create_attempt gives the client an id and a poll secret. bind_attempt confirms it from the
 * browser form by making a new user, a grant and a web session. exchange_attempt or exchange_grant
 * then turns that into a desktop session. Every secret handed out is stored only as its SHA-256
 * hex. Each method that touches rows takes the database mutex, except user_by_id, issue_session
 * and the pruning helpers, which run inside callers already holding it.
 */
#include "lanterna-accounts/store.h"

#include <cstdio>
#include <iterator>

#include "common/sqlite.h"
#include "core/clock.h"
#include "core/crypto.h"

namespace lanterna::accounts_program {
namespace {

using sqlite::Statement;
using sqlite::Step;

constexpr int kSchemaVersion = 1;

const char* const kMigrations[] = {
    "CREATE TABLE users ("
    "  id TEXT PRIMARY KEY,"
    "  display_name TEXT NOT NULL,"
    "  phone TEXT NOT NULL DEFAULT '',"
    "  created_at INTEGER NOT NULL"
    ");"
    "CREATE TABLE sessions ("
    "  token_hash TEXT PRIMARY KEY,"
    "  kind TEXT NOT NULL,"
    "  user_id TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  expires_at INTEGER NOT NULL,"
    "  revoked_at INTEGER"
    ");"
    "CREATE INDEX sessions_user ON sessions (user_id);"
    "CREATE TABLE attempts ("
    "  id TEXT PRIMARY KEY,"
    "  secret_hash TEXT NOT NULL,"
    "  instance_id TEXT NOT NULL,"
    "  form_nonce TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL,"
    "  expires_at INTEGER NOT NULL,"
    "  user_id TEXT,"
    "  exchanged_at INTEGER"
    ");"
    "CREATE TABLE grants ("
    "  grant_hash TEXT PRIMARY KEY,"
    "  user_id TEXT NOT NULL,"
    "  expires_at INTEGER NOT NULL,"
    "  used_at INTEGER"
    ");"
    "CREATE TABLE handoffs ("
    "  code_hash TEXT PRIMARY KEY,"
    "  user_id TEXT NOT NULL,"
    "  return_to TEXT NOT NULL,"
    "  expires_at INTEGER NOT NULL,"
    "  used_at INTEGER"
    ");"
    "CREATE TABLE installs ("
    "  skill_id TEXT NOT NULL,"
    "  user_id TEXT NOT NULL,"
    "  installed_at INTEGER NOT NULL"
    ");",
};
// kMigrations holds one script per schema version, and this assert stops the two from drifting
// apart when a version is added.
static_assert(std::size(kMigrations) == kSchemaVersion);

// Only this hash of a token, secret or code is stored, so the database alone holds nothing that
// can be presented back to the service.
std::string hashed(const std::string& secret) { return sha256_hex(secret); }

// The detail goes only to stderr. The caller gets a fixed 500 refusal, so database error text
// never reaches a client.
Refusal storage_failure(const std::string& why) {
    std::fprintf(stderr, "lanterna-accounts: storage error: %s\n", why.c_str());
    return Refusal{500, "storage_failed", "The account service could not save its data; try again."};
}

// Bound wins over expiry, and expiry is strict: with expires_at 1000, a now of 1000 is still
// Pending and 1001 is Expired.
AttemptStatus status_of(bool bound, std::int64_t expires_at, std::int64_t now) {
    if (bound) return AttemptStatus::Bound;
    return now > expires_at ? AttemptStatus::Expired : AttemptStatus::Pending;
}

}  // namespace

// Every session token, poll secret, grant and hand-off code comes from here.
std::string new_secret() { return random_hex(64); }

bool same_secret(const std::string& a, const std::string& b) {
    // Both sides are hashed first, so the loop always runs over 64 characters.
    return constant_time_equal(sha256_hex(a), sha256_hex(b));
}

// A missing clock reads the system clock. A prune runs before the store is handed out, and if it
// fails, the open fails.
Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir, Clock clock) {
    if (!clock) clock = [] { return static_cast<std::int64_t>(now_ms()); };
    TRY(auto db, sqlite::Database::open(data_dir, kDatabaseFileName, kMigrations));
    std::unique_ptr<Store> store(new Store(std::move(db), std::move(clock)));
    TRY_STATUS(store->prune());
    return store;
}

Store::Store(std::unique_ptr<sqlite::Database> db, Clock clock) : db_(std::move(db)), clock_(std::move(clock)) {}

Store::~Store() = default;

// The poll secret is returned in plain text once and stored only hashed. The form nonce is stored
// as is, for attempt_for_form to give out. The attempt expires kAttemptLifetimeMs after creation.
Result<NewAttempt> Store::create_attempt(const std::string& instance_id) {
    std::lock_guard lock(db_->mutex());
    NewAttempt attempt{random_hex(32), new_secret()};
    auto created = now();
    // Finished business is dropped as new business comes, so nothing unused piles up.
    prune_when_due();
    Statement insert(*db_,
                     "INSERT INTO attempts (id, secret_hash, instance_id, form_nonce, created_at, expires_at) "
                     "VALUES (?, ?, ?, ?, ?, ?)");
    insert.text(1, attempt.id)
        .text(2, hashed(attempt.poll_secret))
        .text(3, instance_id)
        .text(4, random_hex(32))
        .integer(5, created)
        .integer(6, created + kAttemptLifetimeMs);
    TRY_STATUS(insert.run());
    return attempt;
}

// Answers nothing both for an unknown id and for a wrong secret, so a caller cannot tell which.
// The stored hash is compared with the hash of the given secret.
std::optional<AttemptStatus> Store::attempt_status(const std::string& id, const std::string& poll_secret) {
    std::lock_guard lock(db_->mutex());
    Statement select(*db_, "SELECT secret_hash, user_id IS NOT NULL, expires_at FROM attempts WHERE id = ?");
    select.text(1, id);
    bool found = select.step() == Step::Row;
    // An unknown attempt is compared against a stand-in, so both refusals take the same time.
    std::string stored = found ? select.column_text(0) : std::string(64, '0');
    bool match = same_secret(stored, hashed(poll_secret));
    if (!found || !match) return std::nullopt;
    return status_of(select.column_integer(1) != 0, select.column_integer(2), now());
}

// Needs no secret: anyone holding the attempt id gets its status and its form nonce.
std::optional<AttemptView> Store::attempt_for_form(const std::string& id) {
    std::lock_guard lock(db_->mutex());
    Statement select(*db_, "SELECT form_nonce, user_id IS NOT NULL, expires_at FROM attempts WHERE id = ?");
    select.text(1, id);
    if (select.step() != Step::Row) return std::nullopt;
    return AttemptView{status_of(select.column_integer(1) != 0, select.column_integer(2), now()),
                       select.column_text(0)};
}

// Takes no lock; each caller here already holds the database mutex. An unknown id answers nothing,
// which callers turn into user_removed, user_not_found or a failed redemption.
std::optional<User> Store::user_by_id(const std::string& id) {
    Statement select(*db_, "SELECT id, display_name, phone FROM users WHERE id = ?");
    select.text(1, id);
    if (select.step() != Step::Row) return std::nullopt;
    return User{select.column_text(0), select.column_text(1), select.column_text(2)};
}

// Also takes no lock, for callers holding the mutex. The kind is stored as "desktop" or "web", and
// session() later accepts a token only for the kind it was issued as. The plain token is returned;
// only its hash is saved.
Result<Session> Store::issue_session(const User& user, SessionKind kind) {
    Session session{new_secret(), user};
    auto created = now();
    Statement insert(*db_,
                     "INSERT INTO sessions (token_hash, kind, user_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)");
    insert.text(1, hashed(session.token))
        .text(2, kind == SessionKind::Desktop ? "desktop" : "web")
        .text(3, user.id)
        .integer(4, created)
        .integer(5, created + kSessionLifetimeMs);
    TRY_STATUS(insert.run());
    return session;
}

// Checks run in a fixed order, each with its own refusal: an unknown id gives 404, a nonce
// mismatch 403, an attempt already bound 409, and an expired one 410. Only a pending attempt
// reaches the writes.
Outcome<BoundLogin> Store::bind_attempt(const std::string& id, const std::string& form_nonce,
                                        const std::string& display_name, const std::string& phone) {
    std::lock_guard lock(db_->mutex());
    prune_when_due();
    Statement select(*db_, "SELECT form_nonce, user_id IS NOT NULL, expires_at FROM attempts WHERE id = ?");
    select.text(1, id);
    if (select.step() != Step::Row)
        return Refusal{404, "attempt_not_found",
                       "This sign-in link is not known. Start the sign-in again from Lanterna."};
    if (!same_secret(select.column_text(0), form_nonce))
        return Refusal{403, "form_expired", "This form is out of date. Reload the sign-in page and confirm again."};
    switch (status_of(select.column_integer(1) != 0, select.column_integer(2), now())) {
        case AttemptStatus::Bound:
            return Refusal{409, "attempt_already_bound", "This sign-in was already confirmed. Return to Lanterna."};
        case AttemptStatus::Expired:
            return Refusal{410, "attempt_expired", "This sign-in has expired. Start the sign-in again from Lanterna."};
        case AttemptStatus::Pending: break;
    }
    // The user, the binding, the grant and the web session are written in one immediate
    // transaction, so a failure part way leaves none of them committed.
    auto transaction = sqlite::Transaction::begin(*db_, sqlite::Transaction::Lock::Immediate);
    if (!transaction) return storage_failure(transaction.error());
    auto run = [&]() -> Result<BoundLogin> {
        // Every confirmation is a new local user: nothing a person types (a name, a phone) can sign them in as
        // somebody else.
        User user{"u_" + random_hex(24), display_name, phone};
        Statement insert(*db_, "INSERT INTO users (id, display_name, phone, created_at) VALUES (?, ?, ?, ?)");
        TRY_STATUS(insert.text(1, user.id).text(2, display_name).text(3, phone).integer(4, now()).run());
        // The user_id IS NULL condition leaves an attempt that another writer has already bound
        // untouched.
        Statement bind(*db_, "UPDATE attempts SET user_id = ? WHERE id = ? AND user_id IS NULL");
        TRY_STATUS(bind.text(1, user.id).text(2, id).run());
        // The grant and the web token are returned only here in plain text; the database keeps
        // their hashes.
        BoundLogin login{user, new_secret(), {}};
        Statement grant(*db_, "INSERT INTO grants (grant_hash, user_id, expires_at) VALUES (?, ?, ?)");
        TRY_STATUS(grant.text(1, hashed(login.grant)).text(2, user.id).integer(3, now() + kGrantLifetimeMs).run());
        TRY(auto web, issue_session(user, SessionKind::Web));
        login.web_token = web.token;
        return login;
    };
    auto done = run();
    if (!done) return storage_failure(done.error());
    if (auto committed = transaction->commit(); !committed) return storage_failure(committed.error());
    return *done;
}

// Turns a bound attempt into a desktop session once. Refusals come in order: an unknown id or
// wrong secret gives 404, an attempt already exchanged 409, one still pending 409, and an expired
// one 410.
Outcome<Session> Store::exchange_attempt(const std::string& id, const std::string& poll_secret) {
    std::lock_guard lock(db_->mutex());
    Statement select(*db_,
                     "SELECT secret_hash, user_id, expires_at, exchanged_at IS NOT NULL FROM attempts WHERE id = ?");
    select.text(1, id);
    bool found = select.step() == Step::Row;
    std::string stored = found ? select.column_text(0) : std::string(64, '0');
    if (!same_secret(stored, hashed(poll_secret)) || !found)
        return Refusal{404, "attempt_not_found", "No sign-in attempt matches this id and secret."};
    if (select.column_integer(3) != 0)
        return Refusal{409, "attempt_already_exchanged", "This sign-in attempt has already been completed."};
    bool bound = !select.column_null(1);
    std::string user_id = select.column_text(1);
    switch (status_of(bound, select.column_integer(2), now())) {
        case AttemptStatus::Pending:
            return Refusal{409, "attempt_pending", "The sign-in has not been confirmed in the browser yet."};
        case AttemptStatus::Expired: return Refusal{410, "attempt_expired", "This sign-in attempt has expired."};
        case AttemptStatus::Bound: break;
    }
    // A bound attempt passes status_of whatever its age, so its expiry is checked here: a
    // confirmed sign-in still cannot be exchanged after expires_at.
    if (now() > select.column_integer(2)) return Refusal{410, "attempt_expired", "This sign-in attempt has expired."};
    // The conditional UPDATE plus the changes() check lets only one exchange win, even if another
    // connection marked the row after the SELECT.
    Statement mark(*db_, "UPDATE attempts SET exchanged_at = ? WHERE id = ? AND exchanged_at IS NULL");
    if (auto marked = mark.integer(1, now()).text(2, id).run(); !marked) return storage_failure(marked.error());
    if (db_->changes() != 1)
        return Refusal{409, "attempt_already_exchanged", "This sign-in attempt has already been completed."};
    // The user is looked up after marking, so an exchange for a pruned user still uses up the
    // attempt.
    auto user = user_by_id(user_id);
    if (!user) return Refusal{410, "user_removed", "The account of this sign-in no longer exists."};
    auto session = issue_session(*user, SessionKind::Desktop);
    if (!session) return storage_failure(session.error());
    return *session;
}

// Grants are looked up by hash and used at most once, and an empty grant is refused as invalid. A
// used grant is reported before an expired one, and both answer 410.
Outcome<Session> Store::exchange_grant(const std::string& grant) {
    std::lock_guard lock(db_->mutex());
    Statement select(*db_, "SELECT user_id, expires_at, used_at IS NOT NULL FROM grants WHERE grant_hash = ?");
    select.text(1, hashed(grant));
    if (grant.empty() || select.step() != Step::Row)
        return Refusal{401, "invalid_grant", "This sign-in grant is not valid. Sign in again."};
    if (select.column_integer(2) != 0)
        return Refusal{410, "grant_used", "This sign-in grant has already been used. Sign in again."};
    if (now() > select.column_integer(1))
        return Refusal{410, "grant_expired", "This sign-in grant has expired. Sign in again."};
    std::string user_id = select.column_text(0);
    // The same used_at IS NULL guard and changes() check as in exchange_attempt mean that a grant
    // another writer marked first reports grant_used.
    Statement mark(*db_, "UPDATE grants SET used_at = ? WHERE grant_hash = ? AND used_at IS NULL");
    if (auto marked = mark.integer(1, now()).text(2, hashed(grant)).run(); !marked)
        return storage_failure(marked.error());
    if (db_->changes() != 1)
        return Refusal{410, "grant_used", "This sign-in grant has already been used. Sign in again."};
    auto user = user_by_id(user_id);
    if (!user) return Refusal{410, "user_removed", "The account of this sign-in no longer exists."};
    auto session = issue_session(*user, SessionKind::Desktop);
    if (!session) return storage_failure(session.error());
    return *session;
}

// An empty token is refused before the lock. The join drops sessions whose user is gone, and
// expiry is strict: a session with expires_at 5000 is valid at 4999 but not at 5000, the same
// instant prune_locked may delete it.
std::optional<Session> Store::session(const std::string& token, SessionKind kind) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(db_->mutex());
    Statement select(*db_,
                     "SELECT u.id, u.display_name, u.phone FROM sessions s JOIN users u ON u.id = s.user_id "
                     "WHERE s.token_hash = ? AND s.kind = ? AND s.revoked_at IS NULL AND s.expires_at > ?");
    select.text(1, hashed(token)).text(2, kind == SessionKind::Desktop ? "desktop" : "web").integer(3, now());
    if (select.step() != Step::Row) return std::nullopt;
    return Session{token, User{select.column_text(0), select.column_text(1), select.column_text(2)}};
}

// Revoking an unknown or already revoked token changes nothing. A storage failure is only logged,
// because the method answers nothing.
void Store::revoke_session(const std::string& token) {
    std::lock_guard lock(db_->mutex());
    Statement update(*db_, "UPDATE sessions SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL");
    if (auto done = update.integer(1, now()).text(2, hashed(token)).run(); !done) storage_failure(done.error());
}

// No user id revokes every live session. The answer counts only rows newly revoked, so a second
// run over the same sessions answers 0.
Result<int> Store::revoke_sessions(const std::optional<std::string>& user_id) {
    std::lock_guard lock(db_->mutex());
    Statement update(*db_, user_id ? "UPDATE sessions SET revoked_at = ? WHERE revoked_at IS NULL AND user_id = ?"
                                   : "UPDATE sessions SET revoked_at = ? WHERE revoked_at IS NULL");
    update.integer(1, now());
    if (user_id) update.text(2, *user_id);
    TRY_STATUS(update.run());
    return db_->changes();
}

// The code is returned in plain text and stored hashed, with return_to as given; it expires
// kHandoffLifetimeMs after creation.
Result<std::string> Store::create_handoff(const std::string& user_id, const std::string& return_to) {
    std::lock_guard lock(db_->mutex());
    std::string code = new_secret();
    Statement insert(*db_, "INSERT INTO handoffs (code_hash, user_id, return_to, expires_at) VALUES (?, ?, ?, ?)");
    TRY_STATUS(
        insert.text(1, hashed(code)).text(2, user_id).text(3, return_to).integer(4, now() + kHandoffLifetimeMs).run());
    return code;
}

// Redeems a code once: it must be unused and unexpired. The code is then marked used, and a web
// session is issued for its user. Every failure, a storage error included, answers nothing, so
// callers cannot tell why.
std::optional<std::pair<std::string, std::string>> Store::redeem_handoff(const std::string& code) {
    std::lock_guard lock(db_->mutex());
    Statement select(
        *db_, "SELECT user_id, return_to FROM handoffs WHERE code_hash = ? AND used_at IS NULL AND expires_at > ?");
    select.text(1, hashed(code)).integer(2, now());
    if (code.empty() || select.step() != Step::Row) return std::nullopt;
    std::string user_id = select.column_text(0), return_to = select.column_text(1);
    Statement mark(*db_, "UPDATE handoffs SET used_at = ? WHERE code_hash = ? AND used_at IS NULL");
    if (!mark.integer(1, now()).text(2, hashed(code)).run() || db_->changes() != 1) return std::nullopt;
    auto user = user_by_id(user_id);
    if (!user) return std::nullopt;
    auto web = issue_session(*user, SessionKind::Web);
    if (!web) return std::nullopt;
    return std::make_pair(web->token, return_to);
}

// An unknown id updates no row, and the lookup that follows reports it as 404; the answer is the
// user as read back.
Outcome<User> Store::update_profile(const std::string& user_id, const std::string& display_name,
                                    const std::string& phone) {
    std::lock_guard lock(db_->mutex());
    Statement update(*db_, "UPDATE users SET display_name = ?, phone = ? WHERE id = ?");
    if (auto done = update.text(1, display_name).text(2, phone).text(3, user_id).run(); !done)
        return storage_failure(done.error());
    auto user = user_by_id(user_id);
    if (!user) return Refusal{404, "user_not_found", "This account no longer exists."};
    return *user;
}

// Every install is a new row, with no check for repeats, so the count answered is of installs, not
// of distinct users.
Result<std::int64_t> Store::record_install(const std::string& skill_id, const std::string& user_id) {
    std::lock_guard lock(db_->mutex());
    Statement insert(*db_, "INSERT INTO installs (skill_id, user_id, installed_at) VALUES (?, ?, ?)");
    TRY_STATUS(insert.text(1, skill_id).text(2, user_id).integer(3, now()).run());
    Statement count(*db_, "SELECT COUNT(*) FROM installs WHERE skill_id = ?");
    count.text(1, skill_id);
    return count.step() == Step::Row ? count.column_integer(0) : 0;
}

// This public entry takes the mutex; prune_when_due calls prune_locked directly because its
// callers already hold it.
Result<Pruned> Store::prune() {
    std::lock_guard lock(db_->mutex());
    return prune_locked();
}

// last_prune_ moves only when a prune commits, so after a failure the next due call tries again.
// The failure is logged, and the caller's own work goes on.
void Store::prune_when_due() {
    if (now() - last_prune_ < kPruneEveryMs) return;
    if (auto pruned = prune_locked(); !pruned) storage_failure(pruned.error());
}

// Everything is deleted in one immediate transaction, so a failure part way removes nothing.
Result<Pruned> Store::prune_locked() {
    auto at = now();
    TRY(auto transaction, sqlite::Transaction::begin(*db_, sqlite::Transaction::Lock::Immediate));
    // Expired attempts stay a while to answer "expired" rather than "unknown".
    Statement attempts(*db_, "DELETE FROM attempts WHERE expires_at < ?");
    TRY_STATUS(attempts.integer(1, at - kAttemptLifetimeMs).run());
    // Grants and hand-offs, like attempts, are kept for one more of their own lifetimes after
    // expiring. With a grant lifetime L, a grant that expires at T is deleted once now passes T +
    // L.
    Statement grants(*db_, "DELETE FROM grants WHERE expires_at < ?");
    TRY_STATUS(grants.integer(1, at - kGrantLifetimeMs).run());
    Statement handoffs(*db_, "DELETE FROM handoffs WHERE expires_at < ?");
    TRY_STATUS(handoffs.integer(1, at - kHandoffLifetimeMs).run());
    Pruned pruned;
    // Expired sessions go first, so a user whose last desktop session has just expired counts as
    // unreachable in this same pass.
    Statement sessions(*db_, "DELETE FROM sessions WHERE expires_at <= ?");
    TRY_STATUS(sessions.integer(1, at).run());
    pruned.sessions += db_->changes();
    // A sign-in is finished within its attempt's lifetime, which began before the user was made.
    const char* unreachable =
        "SELECT id FROM users WHERE created_at < ?1 AND NOT EXISTS "
        "(SELECT 1 FROM sessions s WHERE s.user_id = users.id AND s.kind = 'desktop')";
    // Unreachable users have no desktop session, so only their web sessions are left, and these
    // are removed before the users. If the users went first, the subquery would no longer match
    // them and their sessions would stay.
    Statement user_sessions(*db_, std::string("DELETE FROM sessions WHERE user_id IN (") + unreachable + ")");
    TRY_STATUS(user_sessions.integer(1, at - kAttemptLifetimeMs).run());
    pruned.sessions += db_->changes();
    Statement users(*db_, std::string("DELETE FROM users WHERE id IN (") + unreachable + ")");
    TRY_STATUS(users.integer(1, at - kAttemptLifetimeMs).run());
    pruned.users = db_->changes();
    TRY_STATUS(transaction.commit());
    last_prune_ = at;
    return pruned;
}

}  // namespace lanterna::accounts_program
