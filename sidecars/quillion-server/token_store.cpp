#include "quillion-server/token_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace lanterna::server_program {
namespace {

// Step n takes the schema from version n to n + 1. Later tables are new steps; old steps never change.
const char* const kMigrations[] = {
    "CREATE TABLE tokens ("
    "  id TEXT PRIMARY KEY,"
    "  realm TEXT NOT NULL,"
    "  scope TEXT NOT NULL,"
    "  label TEXT,"
    "  token_hash TEXT NOT NULL UNIQUE,"
    "  created_at INTEGER NOT NULL,"
    "  revoked_at INTEGER"
    ");"
    "CREATE INDEX tokens_realm ON tokens (realm, revoked_at);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

std::string db_error(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

Status exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        std::string text = message ? message : db_error(db);
        sqlite3_free(message);
        return make_error(text);
    }
    return ok_status();
}

class Statement {
public:
    Statement(sqlite3* db, const char* sql) : db_(db) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    bool ok() const { return stmt_ != nullptr; }
    void text(int index, const std::optional<std::string>& value) {
        if (value)
            sqlite3_bind_text(stmt_, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt_, index);
    }
    void integer(int index, std::uint64_t value) {
        sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value));
    }
    int step() { return sqlite3_step(stmt_); }
    std::optional<std::string> column_text(int index) const {
        if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::nullopt;
        auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
        return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
    }
    std::uint64_t column_integer(int index) const {
        return static_cast<std::uint64_t>(sqlite3_column_int64(stmt_, index));
    }
    std::string error() const { return db_error(db_); }

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

Result<int> schema_version(sqlite3* db) {
    TRY_STATUS(exec(db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    Statement select(db, "SELECT version FROM schema_version");
    if (!select.ok()) return make_error(select.error());
    if (select.step() == SQLITE_ROW) return static_cast<int>(select.column_integer(0));
    TRY_STATUS(exec(db, "INSERT INTO schema_version (version) VALUES (0)"));
    return 0;
}

Status migrate(sqlite3* db) {
    TRY_STATUS(exec(db, "BEGIN IMMEDIATE"));
    auto run = [&]() -> Status {
        TRY(int version, schema_version(db));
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

// The file is created owner-only before SQLite opens it, so it is never readable by others even for a moment.
Status create_private_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text(errno));
    int rc = ::fchmod(fd, 0600);
    int err = errno;
    ::close(fd);
    if (rc != 0) return make_error(errno_text(err));
    return ok_status();
}

}  // namespace

std::string_view scope_name(TokenScope scope) { return scope == TokenScope::Owner ? "owner" : "collaborator"; }

std::optional<TokenScope> scope_from_name(std::string_view name) {
    if (name == "owner") return TokenScope::Owner;
    if (name == "collaborator") return TokenScope::Collaborator;
    return std::nullopt;
}

Result<std::unique_ptr<TokenStore>> TokenStore::open(const std::filesystem::path& data_dir, std::string realm) {
    auto fail = [&](const std::string& why) {
        return make_error(fmt::format("cannot open the database in {}: {}", data_dir.string(), why));
    };
    if (auto made = create_dirs(data_dir); !made) return fail(made.error());
    if (::chmod(data_dir.c_str(), 0700) != 0) return fail(errno_text(errno));
    auto path = data_dir / kDatabaseFileName;
    if (auto made = create_private_file(path); !made) return fail(made.error());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        std::string why = db_error(db);
        sqlite3_close(db);
        return fail(why);
    }
    std::unique_ptr<TokenStore> store(new TokenStore(db, path, std::move(realm)));
    sqlite3_busy_timeout(db, 5000);
    if (auto wal = exec(db, "PRAGMA journal_mode = WAL"); !wal) return fail(wal.error());
    if (auto sync = exec(db, "PRAGMA synchronous = NORMAL"); !sync) return fail(sync.error());
    if (auto migrated = migrate(db); !migrated) return fail(migrated.error());
    return store;
}

TokenStore::~TokenStore() { sqlite3_close(db_); }

Status TokenStore::insert(const IssuedToken& token) {
    std::lock_guard lock(mutex_);
    Statement insert(db_,
                     "INSERT INTO tokens (id, realm, scope, label, token_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)");
    if (!insert.ok()) return make_error(insert.error());
    insert.text(1, token.id);
    insert.text(2, realm_);
    insert.text(3, std::string(scope_name(token.scope)));
    insert.text(4, token.label);
    insert.text(5, token.token_hash);
    insert.integer(6, token.created_at);
    if (insert.step() != SQLITE_DONE) return make_error(insert.error());
    return ok_status();
}

Result<bool> TokenStore::revoke(const std::string& id, std::uint64_t now) {
    std::lock_guard lock(mutex_);
    Statement update(db_, "UPDATE tokens SET revoked_at = ? WHERE id = ? AND realm = ? AND revoked_at IS NULL");
    if (!update.ok()) return make_error(update.error());
    update.integer(1, now);
    update.text(2, id);
    update.text(3, realm_);
    if (update.step() != SQLITE_DONE) return make_error(update.error());
    return sqlite3_changes(db_) > 0;
}

Result<std::vector<IssuedToken>> TokenStore::live() const {
    std::lock_guard lock(mutex_);
    Statement select(
        db_,
        "SELECT id, scope, label, token_hash, created_at FROM tokens WHERE realm = ? AND revoked_at IS NULL "
        "ORDER BY created_at, rowid");
    if (!select.ok()) return make_error(select.error());
    select.text(1, realm_);
    std::vector<IssuedToken> tokens;
    int rc = 0;
    while ((rc = select.step()) == SQLITE_ROW) {
        IssuedToken token;
        token.id = select.column_text(0).value_or("");
        auto scope = scope_from_name(select.column_text(1).value_or(""));
        if (!scope) continue;  // written by a newer program; not ours to honour
        token.scope = *scope;
        token.label = select.column_text(2);
        token.token_hash = select.column_text(3).value_or("");
        token.created_at = select.column_integer(4);
        tokens.push_back(std::move(token));
    }
    if (rc != SQLITE_DONE) return make_error(select.error());
    return tokens;
}

}  // namespace lanterna::server_program
