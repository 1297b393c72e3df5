#include "lanterna-accounts/store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"

namespace lanterna::accounts_program {
namespace {

constexpr int kSchemaVersion = 1;

// Step n takes the schema from version n to n + 1; released steps never change.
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
static_assert(std::size(kMigrations) == kSchemaVersion);

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    Statement& text(int index, const std::string& value) {
        sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    bool row() { return stmt_ && sqlite3_step(stmt_) == SQLITE_ROW; }
    // Runs a statement that answers no rows.
    Status run() {
        if (!stmt_) return make_error(sqlite3_errmsg(db_));
        int rc = sqlite3_step(stmt_);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) return make_error(sqlite3_errmsg(db_));
        return ok_status();
    }
    bool is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
    std::string column_text(int index) const {
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index))) : std::string();
    }
    std::int64_t column_integer(int index) const { return sqlite3_column_int64(stmt_, index); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

Status exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errmsg(db);
        sqlite3_free(message);
        return make_error(text);
    }
    return ok_status();
}

Status migrate(sqlite3* db) {
    TRY_STATUS(exec(db, "BEGIN IMMEDIATE"));
    auto run = [&]() -> Status {
        TRY_STATUS(exec(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
        int version = 0;
        {
            Statement select(db, "SELECT version FROM schema_version");
            if (select.row()) {
                version = static_cast<int>(select.column_integer(0));
            } else {
                TRY_STATUS(exec(db, "INSERT INTO schema_version (version) VALUES (0)"));
            }
        }
        if (version > kSchemaVersion)
            return make_error(fmt::format("the database has schema version {}, newer than this program's {}", version,
                                          kSchemaVersion));
        for (int step = version; step < kSchemaVersion; ++step) TRY_STATUS(exec(db, kMigrations[step]));
        if (version != kSchemaVersion)
            TRY_STATUS(exec(db, fmt::format("UPDATE schema_version SET version = {}", kSchemaVersion).c_str()));
        return ok_status();
    };
    auto done = run();
    (void)exec(db, done.ok() ? "COMMIT" : "ROLLBACK");
    return done;
}

// Created owner-only before SQLite opens it, so it is never readable by others even for a moment.
Status create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text(errno));
    int rc = ::fchmod(fd, 0600);
    int err = errno;
    ::close(fd);
    if (rc != 0) return make_error(errno_text(err));
    return ok_status();
}

std::string hashed(const std::string& secret) { return sha256_hex(secret); }

Refusal storage_failure(const std::string& why) {
    std::fprintf(stderr, "lanterna-accounts: storage error: %s\n", why.c_str());
    return Refusal{500, "storage_failed", "The account service could not save its data; try again."};
}

AttemptStatus status_of(bool bound, std::int64_t expires_at, std::int64_t now) {
    if (bound) return AttemptStatus::Bound;
    return now > expires_at ? AttemptStatus::Expired : AttemptStatus::Pending;
}

}  // namespace

std::string new_secret() { return random_hex(64); }

bool same_secret(const std::string& a, const std::string& b) {
    // Both sides are hashed first, so the loop always runs over 64 characters.
    return constant_time_equal(sha256_hex(a), sha256_hex(b));
}

Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& data_dir, Clock clock) {
    if (!clock) clock = [] { return static_cast<std::int64_t>(now_ms()); };
    auto fail = [&](const std::string& why) {
        return make_error(fmt::format("cannot open the database in {}: {}", data_dir.string(), why));
    };
    if (auto made = create_dirs(data_dir); !made) return fail(made.error());
    if (::chmod(data_dir.c_str(), 0700) != 0) return fail(errno_text(errno));
    auto path = data_dir / kDatabaseFileName;
    if (auto made = create_private_file(path); !made) return fail(made.error());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        return fail(why);
    }
    std::unique_ptr<Store> store(new Store(db, std::move(clock)));
    sqlite3_busy_timeout(db, 5000);
    if (auto wal = exec(db, "PRAGMA journal_mode = WAL"); !wal) return fail(wal.error());
    if (auto sync = exec(db, "PRAGMA synchronous = NORMAL"); !sync) return fail(sync.error());
    if (auto migrated = migrate(db); !migrated) return fail(migrated.error());
    return store;
}

Store::~Store() { sqlite3_close(db_); }

Result<NewAttempt> Store::create_attempt(const std::string& instance_id) {
    std::lock_guard lock(mutex_);
    NewAttempt attempt{random_hex(32), new_secret()};
    auto created = now();
    // Finished business is dropped as new business comes, so unused attempts never pile up.
    Statement prune_attempts(db_, "DELETE FROM attempts WHERE expires_at < ?");
    TRY_STATUS(prune_attempts.integer(1, created - kAttemptLifetimeMs).run());
    Statement prune_grants(db_, "DELETE FROM grants WHERE expires_at < ?");
    TRY_STATUS(prune_grants.integer(1, created - kGrantLifetimeMs).run());
    Statement prune_handoffs(db_, "DELETE FROM handoffs WHERE expires_at < ?");
    TRY_STATUS(prune_handoffs.integer(1, created - kHandoffLifetimeMs).run());
    Statement insert(db_,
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

std::optional<AttemptStatus> Store::attempt_status(const std::string& id, const std::string& poll_secret) {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT secret_hash, user_id IS NOT NULL, expires_at FROM attempts WHERE id = ?");
    select.text(1, id);
    bool found = select.row();
    // An unknown attempt is compared against a stand-in, so both refusals take the same time.
    std::string stored = found ? select.column_text(0) : std::string(64, '0');
    bool match = same_secret(stored, hashed(poll_secret));
    if (!found || !match) return std::nullopt;
    return status_of(select.column_integer(1) != 0, select.column_integer(2), now());
}

std::optional<AttemptView> Store::attempt_for_form(const std::string& id) {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT form_nonce, user_id IS NOT NULL, expires_at FROM attempts WHERE id = ?");
    select.text(1, id);
    if (!select.row()) return std::nullopt;
    return AttemptView{status_of(select.column_integer(1) != 0, select.column_integer(2), now()),
                       select.column_text(0)};
}

std::optional<User> Store::user_by_id(const std::string& id) {
    Statement select(db_, "SELECT id, display_name, phone FROM users WHERE id = ?");
    select.text(1, id);
    if (!select.row()) return std::nullopt;
    return User{select.column_text(0), select.column_text(1), select.column_text(2)};
}

Result<Session> Store::issue_session(const User& user, SessionKind kind) {
    Session session{new_secret(), user};
    auto created = now();
    Statement insert(db_,
                     "INSERT INTO sessions (token_hash, kind, user_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)");
    insert.text(1, hashed(session.token))
        .text(2, kind == SessionKind::Desktop ? "desktop" : "web")
        .text(3, user.id)
        .integer(4, created)
        .integer(5, created + kSessionLifetimeMs);
    TRY_STATUS(insert.run());
    return session;
}

Outcome<BoundLogin> Store::bind_attempt(const std::string& id, const std::string& form_nonce,
                                        const std::string& display_name, const std::string& phone) {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT form_nonce, user_id IS NOT NULL, expires_at FROM attempts WHERE id = ?");
    select.text(1, id);
    if (!select.row())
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
    if (auto begun = exec(db_, "BEGIN IMMEDIATE"); !begun) return storage_failure(begun.error());
    auto run = [&]() -> Result<BoundLogin> {
        // Every confirmation is a new local user: nothing a person types (a name, a phone) can sign them in as
        // somebody else.
        User user{"u_" + random_hex(24), display_name, phone};
        Statement insert(db_, "INSERT INTO users (id, display_name, phone, created_at) VALUES (?, ?, ?, ?)");
        TRY_STATUS(insert.text(1, user.id).text(2, display_name).text(3, phone).integer(4, now()).run());
        Statement bind(db_, "UPDATE attempts SET user_id = ? WHERE id = ? AND user_id IS NULL");
        TRY_STATUS(bind.text(1, user.id).text(2, id).run());
        BoundLogin login{user, new_secret(), {}};
        Statement grant(db_, "INSERT INTO grants (grant_hash, user_id, expires_at) VALUES (?, ?, ?)");
        TRY_STATUS(grant.text(1, hashed(login.grant)).text(2, user.id).integer(3, now() + kGrantLifetimeMs).run());
        TRY(auto web, issue_session(user, SessionKind::Web));
        login.web_token = web.token;
        return login;
    };
    auto done = run();
    if (!done) {
        (void)exec(db_, "ROLLBACK");
        return storage_failure(done.error());
    }
    if (auto committed = exec(db_, "COMMIT"); !committed) {
        (void)exec(db_, "ROLLBACK");
        return storage_failure(committed.error());
    }
    return *done;
}

Outcome<Session> Store::exchange_attempt(const std::string& id, const std::string& poll_secret) {
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT secret_hash, user_id, expires_at, exchanged_at IS NOT NULL FROM attempts WHERE id = ?");
    select.text(1, id);
    bool found = select.row();
    std::string stored = found ? select.column_text(0) : std::string(64, '0');
    if (!same_secret(stored, hashed(poll_secret)) || !found)
        return Refusal{404, "attempt_not_found", "No sign-in attempt matches this id and secret."};
    if (select.column_integer(3) != 0)
        return Refusal{409, "attempt_already_exchanged", "This sign-in attempt has already been completed."};
    bool bound = !select.is_null(1);
    std::string user_id = select.column_text(1);
    switch (status_of(bound, select.column_integer(2), now())) {
        case AttemptStatus::Pending:
            return Refusal{409, "attempt_pending", "The sign-in has not been confirmed in the browser yet."};
        case AttemptStatus::Expired: return Refusal{410, "attempt_expired", "This sign-in attempt has expired."};
        case AttemptStatus::Bound: break;
    }
    if (now() > select.column_integer(2)) return Refusal{410, "attempt_expired", "This sign-in attempt has expired."};
    Statement mark(db_, "UPDATE attempts SET exchanged_at = ? WHERE id = ? AND exchanged_at IS NULL");
    if (auto marked = mark.integer(1, now()).text(2, id).run(); !marked) return storage_failure(marked.error());
    if (sqlite3_changes(db_) != 1)
        return Refusal{409, "attempt_already_exchanged", "This sign-in attempt has already been completed."};
    auto user = user_by_id(user_id);
    if (!user) return Refusal{410, "user_removed", "The account of this sign-in no longer exists."};
    auto session = issue_session(*user, SessionKind::Desktop);
    if (!session) return storage_failure(session.error());
    return *session;
}

Outcome<Session> Store::exchange_grant(const std::string& grant) {
    std::lock_guard lock(mutex_);
    Statement select(db_, "SELECT user_id, expires_at, used_at IS NOT NULL FROM grants WHERE grant_hash = ?");
    select.text(1, hashed(grant));
    if (grant.empty() || !select.row())
        return Refusal{401, "invalid_grant", "This sign-in grant is not valid. Sign in again."};
    if (select.column_integer(2) != 0)
        return Refusal{410, "grant_used", "This sign-in grant has already been used. Sign in again."};
    if (now() > select.column_integer(1))
        return Refusal{410, "grant_expired", "This sign-in grant has expired. Sign in again."};
    std::string user_id = select.column_text(0);
    Statement mark(db_, "UPDATE grants SET used_at = ? WHERE grant_hash = ? AND used_at IS NULL");
    if (auto marked = mark.integer(1, now()).text(2, hashed(grant)).run(); !marked)
        return storage_failure(marked.error());
    if (sqlite3_changes(db_) != 1)
        return Refusal{410, "grant_used", "This sign-in grant has already been used. Sign in again."};
    auto user = user_by_id(user_id);
    if (!user) return Refusal{410, "user_removed", "The account of this sign-in no longer exists."};
    auto session = issue_session(*user, SessionKind::Desktop);
    if (!session) return storage_failure(session.error());
    return *session;
}

std::optional<Session> Store::session(const std::string& token, SessionKind kind) {
    if (token.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    Statement select(db_,
                     "SELECT u.id, u.display_name, u.phone FROM sessions s JOIN users u ON u.id = s.user_id "
                     "WHERE s.token_hash = ? AND s.kind = ? AND s.revoked_at IS NULL AND s.expires_at > ?");
    select.text(1, hashed(token)).text(2, kind == SessionKind::Desktop ? "desktop" : "web").integer(3, now());
    if (!select.row()) return std::nullopt;
    return Session{token, User{select.column_text(0), select.column_text(1), select.column_text(2)}};
}

void Store::revoke_session(const std::string& token) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE sessions SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL");
    if (auto done = update.integer(1, now()).text(2, hashed(token)).run(); !done) storage_failure(done.error());
}

Result<int> Store::revoke_sessions(const std::optional<std::string>& user_id) {
    std::lock_guard lock(mutex_);
    Statement update(db_, user_id ? "UPDATE sessions SET revoked_at = ? WHERE revoked_at IS NULL AND user_id = ?"
                                  : "UPDATE sessions SET revoked_at = ? WHERE revoked_at IS NULL");
    update.integer(1, now());
    if (user_id) update.text(2, *user_id);
    TRY_STATUS(update.run());
    return sqlite3_changes(db_);
}

Result<std::string> Store::create_handoff(const std::string& user_id, const std::string& return_to) {
    std::lock_guard lock(mutex_);
    std::string code = new_secret();
    Statement insert(db_, "INSERT INTO handoffs (code_hash, user_id, return_to, expires_at) VALUES (?, ?, ?, ?)");
    TRY_STATUS(
        insert.text(1, hashed(code)).text(2, user_id).text(3, return_to).integer(4, now() + kHandoffLifetimeMs).run());
    return code;
}

std::optional<std::pair<std::string, std::string>> Store::redeem_handoff(const std::string& code) {
    std::lock_guard lock(mutex_);
    Statement select(
        db_, "SELECT user_id, return_to FROM handoffs WHERE code_hash = ? AND used_at IS NULL AND expires_at > ?");
    select.text(1, hashed(code)).integer(2, now());
    if (code.empty() || !select.row()) return std::nullopt;
    std::string user_id = select.column_text(0), return_to = select.column_text(1);
    Statement mark(db_, "UPDATE handoffs SET used_at = ? WHERE code_hash = ? AND used_at IS NULL");
    if (!mark.integer(1, now()).text(2, hashed(code)).run() || sqlite3_changes(db_) != 1) return std::nullopt;
    auto user = user_by_id(user_id);
    if (!user) return std::nullopt;
    auto web = issue_session(*user, SessionKind::Web);
    if (!web) return std::nullopt;
    return std::make_pair(web->token, return_to);
}

Outcome<User> Store::update_profile(const std::string& user_id, const std::string& display_name,
                                    const std::string& phone) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE users SET display_name = ?, phone = ? WHERE id = ?");
    if (auto done = update.text(1, display_name).text(2, phone).text(3, user_id).run(); !done)
        return storage_failure(done.error());
    auto user = user_by_id(user_id);
    if (!user) return Refusal{404, "user_not_found", "This account no longer exists."};
    return *user;
}

Result<std::int64_t> Store::record_install(const std::string& skill_id, const std::string& user_id) {
    std::lock_guard lock(mutex_);
    Statement insert(db_, "INSERT INTO installs (skill_id, user_id, installed_at) VALUES (?, ?, ?)");
    TRY_STATUS(insert.text(1, skill_id).text(2, user_id).integer(3, now()).run());
    Statement count(db_, "SELECT COUNT(*) FROM installs WHERE skill_id = ?");
    count.text(1, skill_id);
    return count.row() ? count.column_integer(0) : 0;
}

}  // namespace lanterna::accounts_program
