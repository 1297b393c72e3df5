#include "quillion-server/database.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace lanterna::server_program {
namespace {

// Step n takes the schema from version n to n + 1. Later tables are new steps; old steps never change once
// released.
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
    // Scheduler runs: one row per run of a job started through this server. `pid` is the runner's, so a run left
    // "running" by a server that stopped can be told from one still going.
    "CREATE TABLE scheduler_runs ("
    "  id TEXT PRIMARY KEY,"
    "  workspace_id TEXT NOT NULL,"
    "  job_slug TEXT NOT NULL,"
    "  source TEXT NOT NULL,"
    "  status TEXT NOT NULL,"
    "  started_at INTEGER NOT NULL,"
    "  finished_at INTEGER,"
    "  exit_code INTEGER,"
    "  error TEXT,"
    "  log_path TEXT,"
    "  pid INTEGER,"
    "  session_id TEXT,"
    "  result TEXT"
    ");"
    "CREATE INDEX scheduler_runs_job ON scheduler_runs (workspace_id, job_slug, started_at);",
    // Bundles this server hosts itself when no bundle service is configured.
    "CREATE TABLE bundles ("
    "  id TEXT PRIMARY KEY,"
    "  bundle_type TEXT NOT NULL,"
    "  name TEXT,"
    "  payload TEXT NOT NULL,"
    "  created_at INTEGER NOT NULL"
    ");",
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

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
}
Statement::~Statement() { sqlite3_finalize(stmt_); }
void Statement::text(int index, const std::optional<std::string>& value) {
    if (value)
        sqlite3_bind_text(stmt_, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT);
    else
        sqlite3_bind_null(stmt_, index);
}
void Statement::integer(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
void Statement::null(int index) { sqlite3_bind_null(stmt_, index); }
int Statement::step() { return sqlite3_step(stmt_); }
bool Statement::column_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
std::optional<std::string> Statement::column_text(int index) const {
    if (column_null(index)) return std::nullopt;
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}
std::int64_t Statement::column_integer(int index) const { return sqlite3_column_int64(stmt_, index); }
std::string Statement::error() const { return db_error(db_); }

Result<std::shared_ptr<Database>> Database::open(const std::filesystem::path& data_dir) {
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
    std::shared_ptr<Database> database(new Database(db, path));
    sqlite3_busy_timeout(db, 5000);
    if (auto wal = server_program::exec(db, "PRAGMA journal_mode = WAL"); !wal) return fail(wal.error());
    if (auto sync = server_program::exec(db, "PRAGMA synchronous = NORMAL"); !sync) return fail(sync.error());
    if (auto migrated = migrate(db); !migrated) return fail(migrated.error());
    return database;
}

Database::~Database() { sqlite3_close(db_); }

Status Database::exec(const char* sql) { return server_program::exec(db_, sql); }

int Database::changes() const { return sqlite3_changes(db_); }

}  // namespace lanterna::server_program
