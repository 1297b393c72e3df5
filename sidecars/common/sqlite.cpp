/*
 * Opens one SQLite file per helper program. Database::open first makes the folder 0700 and the
 * file 0600, then opens the file in serialized mode, sets a busy timeout, WAL and NORMAL sync, and
 * runs migrate. migrate applies the pending numbered steps and the new version inside a single
 * immediate transaction. Statement wraps prepare, bind, step and column reads, and keeps the last
 * SQLite message as text. Transaction rolls back in its destructor unless commit succeeded. Every
 * failure comes back as a Result or Status carrying SQLite's or the system's message.
 */
#include "common/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"

namespace lanterna::sqlite {
namespace {

// The file is created owner-only before SQLite opens it, so it is never readable by others even for a moment.
Status create_private_file(const std::filesystem::path& path) {
    // Without O_EXCL an existing file is opened as well. The 0600 mode applies only when the file
    // is created, which is why fchmod follows.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return make_error(errno_text(errno));
    int rc = ::fchmod(fd, 0600);
    // errno is saved before close, because close may overwrite it.
    int err = errno;
    ::close(fd);
    if (rc != 0) return make_error(errno_text(err));
    return ok_status();
}

// A null handle means SQLite could not even allocate one, so there is no handle to ask for a
// message.
std::string error_of(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

}  // namespace

Result<std::unique_ptr<Database>> Database::open(const std::filesystem::path& dir, std::string_view file_name,
                                                 Migrations migrations) {
    // Each failure below is wrapped with the folder, as in "cannot open the database in /x: why".
    auto fail = [&](const std::string& why) {
        return make_error(fmt::format("cannot open the database in {}: {}", dir.string(), why));
    };
    if (auto made = create_dirs(dir); !made) return fail(made.error());
    // The chmod also tightens a folder that already existed with a wider mode.
    if (::chmod(dir.c_str(), 0700) != 0) return fail(errno_text(errno));
    auto path = dir / file_name;
    if (auto made = create_private_file(path); !made) return fail(made.error());
    sqlite3* db = nullptr;
    // No CREATE flag is passed, because the file was just made. FULLMUTEX lets the handle be used
    // from several threads.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
        std::string why = error_of(db);
        // SQLite can return a handle even when the open fails, so it is closed here after the
        // message is read from it.
        sqlite3_close(db);
        return fail(why);
    }
    // From here on the handle is owned by the unique_ptr, so each early return below closes it
    // through the destructor.
    std::unique_ptr<Database> database(new Database(db, path));
    // A locked file is retried for up to 5000 ms before a statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    if (auto wal = database->exec("PRAGMA journal_mode = WAL"); !wal) return fail(wal.error());
    if (auto sync = database->exec("PRAGMA synchronous = NORMAL"); !sync) return fail(sync.error());
    if (auto migrated = database->migrate(migrations); !migrated) return fail(migrated.error());
    return database;
}

Database::~Database() { sqlite3_close(db_); }

std::string Database::last_error() const { return error_of(db_); }

Status Database::exec(std::string_view sql) {
    // sqlite3_exec needs a NUL-terminated string, which a string_view does not promise.
    std::string statements(sql);
    char* message = nullptr;
    if (sqlite3_exec(db_, statements.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        // SQLite's own message is preferred; the handle's last error is used only when none was
        // given. The message is freed either way.
        std::string text = message ? message : last_error();
        sqlite3_free(message);
        return make_error(text);
    }
    return ok_status();
}

int Database::changes() const { return sqlite3_changes(db_); }

// The version lives in a one-row table of its own, as files written by earlier releases have it.
Status Database::migrate(Migrations migrations) {
    auto latest = static_cast<int>(migrations.size());
    // The immediate lock takes the write lock up front, so two processes cannot both read version
    // 0 and both run the steps.
    TRY(auto transaction, Transaction::begin(*this, Transaction::Lock::Immediate));
    TRY_STATUS(exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    int version = 0;
    {
        Statement select(*this, "SELECT version FROM schema_version");
        switch (select.step()) {
            case Step::Row: version = static_cast<int>(select.column_integer(0)); break;
            // A fresh file has no row yet; it gets version 0, so the UPDATE below has a row to
            // change.
            case Step::Done: TRY_STATUS(exec("INSERT INTO schema_version (version) VALUES (0)")); break;
            case Step::Error: return make_error(select.error());
        }
    }
    // A file written by a program with more steps is refused rather than used with an unknown
    // schema.
    if (version > latest)
        return make_error(
            fmt::format("the database has schema version {}, newer than this program's {}", version, latest));
    // With version 1 and three steps, this runs migrations[1] and migrations[2] and then stores 3.
    // Any failure returns early, and the transaction's destructor rolls back every step.
    for (int step = version; step < latest; ++step) TRY_STATUS(exec(migrations[static_cast<std::size_t>(step)]));
    if (version != latest) TRY_STATUS(exec(fmt::format("UPDATE schema_version SET version = {}", latest)));
    return transaction.commit();
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) {
    // The explicit length lets sql be any string_view, not only a NUL-terminated one.
    if (sqlite3_prepare_v2(db.db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        // A null stmt_ marks the compile failure, which makes every step answer Error with this
        // message kept.
        error_ = db.last_error();
    }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::text(int index, const char* value) {
    // SQLITE_TRANSIENT makes SQLite copy the value, so the argument may be destroyed before the
    // statement steps; the -1 length reads up to the NUL.
    sqlite3_bind_text(stmt_, index, value, -1, SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::text(int index, const std::string& value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement& Statement::text(int index, const std::optional<std::string>& value) {
    return value ? text(index, *value) : null(index);
}

Statement& Statement::integer(int index, std::int64_t value) {
    sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement& Statement::null(int index) {
    sqlite3_bind_null(stmt_, index);
    return *this;
}

Step Statement::step() {
    if (!stmt_) return Step::Error;
    switch (sqlite3_step(stmt_)) {
        case SQLITE_ROW: return Step::Row;
        case SQLITE_DONE: return Step::Done;
        default: error_ = db_.last_error(); return Step::Error;
    }
}

Status Statement::run() {
    // A Row answer also counts as success here, because run steps only once.
    if (step() == Step::Error) return make_error(error_);
    return ok_status();
}

bool Statement::column_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::string Statement::column_text(int index) const { return column_optional_text(index).value_or(""); }

std::optional<std::string> Statement::column_optional_text(int index) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    if (!p) return std::nullopt;
    // The length comes from sqlite3_column_bytes, read after the text, so embedded NUL bytes are
    // kept.
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::int64_t Statement::column_integer(int index) const { return sqlite3_column_int64(stmt_, index); }

Result<Transaction> Transaction::begin(Database& db, Lock lock) {
    TRY_STATUS(db.exec(lock == Lock::Immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
    return Transaction(db);
}

Transaction::~Transaction() {
    // db_ is null after a successful commit or a move, so only a transaction that is still open
    // rolls back; the rollback's own error is ignored.
    if (db_) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
    // db_ is cleared only after COMMIT succeeds, so a failed commit still rolls back on
    // destruction.
    TRY_STATUS(db_->exec("COMMIT"));
    db_ = nullptr;
    return ok_status();
}

}  // namespace lanterna::sqlite
