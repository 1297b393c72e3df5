// The helper programs' SQLite wrapper: a private file in an owner-only folder, numbered migrations that run once
// and leave nothing half-done, typed parameters and columns with NULL, failures as values, transactions that roll
// back unless committed, and a second writer that waits for the first instead of failing.
#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "support/temp_env.h"

namespace lanterna::testing {
namespace {

using sqlite::Database;
using sqlite::Migrations;
using sqlite::Statement;
using sqlite::Step;
using sqlite::Transaction;

// Returns only the permission bits, or 0 when stat fails, so a missing path never matches 0600 or
// 0700.
unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

// One migration step: id must be unique, body must be present, stars may be NULL; the failure test
// relies on the first two rules.
const char* const kNotes[] = {"CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL, stars INTEGER)"};

class SqliteTest : public TempEnvTest {
protected:
    fs::path dir() const { return root / "data"; }
    Result<std::unique_ptr<Database>> open(Migrations migrations = kNotes) {
        return Database::open(dir(), "test.db", migrations);
    }
    // Records the open error as a test failure and returns nullptr, so callers must check for null
    // before using it.
    std::unique_ptr<Database> open_ok(Migrations migrations = kNotes) {
        auto db = open(migrations);
        EXPECT_TRUE(db) << db.error();
        return db ? std::move(db).value() : nullptr;
    }
};

// A single value read back from `sql`, "" when there is no row.
std::string scalar(Database& db, const char* sql) {
    Statement select(db, sql);
    // Reads only the first column of the first row; an empty text value and no row at all both
    // give "".
    return select.step() == Step::Row ? select.column_text(0) : "";
}

TEST_F(SqliteTest, OpenMakesTheFileAndFolderOwnerOnlyWhateverWasThere) {
    struct Case {
        const char* name;
        std::optional<unsigned> folder_before, file_before;
    };
    const Case cases[] = {
        {"nothing there", std::nullopt, std::nullopt},
        {"an open folder", 0755, std::nullopt},
        {"an open folder and a readable empty file", 0755, 0644},
    };
    // The mask is restored after the loop.
    mode_t old_mask = ::umask(0);  // a new file must not rely on the mask to be private
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from whatever it sets up itself, with nothing left over from the
        // previous one.
        fs::remove_all(dir());
        if (c.folder_before) {
            fs::create_directories(dir());
            fs::permissions(dir(), fs::perms(*c.folder_before));
        }
        if (c.file_before) {
            // An empty existing file is taken as a new database, so the migrations must still run
            // on it.
            write_text(dir() / "test.db", "");
            fs::permissions(dir() / "test.db", fs::perms(*c.file_before));
        }
        auto db = open_ok();
        ASSERT_NE(db, nullptr);
        EXPECT_EQ(db->path(), dir() / "test.db");
        // Open must tighten an existing 0755 folder to 0700, and below an existing 0644 file to
        // 0600.
        EXPECT_EQ(mode_of(dir()), 0700u);
        EXPECT_EQ(mode_of(dir() / "test.db"), 0600u);
        EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
        ASSERT_TRUE(db->exec("INSERT INTO notes (id, body) VALUES ('a', 'b')"));
        // The WAL file is checked only when present; when it is, it must be as private as the main
        // file.
        if (fs::exists(dir() / "test.db-wal")) {
            EXPECT_EQ(mode_of(dir() / "test.db-wal"), 0600u);
        }
    }
    ::umask(old_mask);

    // A folder that cannot be made is an error that names it.
    write_text(root / "plain-file", "x");
    // The parent path is a regular file, so the data folder under it cannot be created.
    auto blocked = Database::open(root / "plain-file" / "data", "test.db", kNotes);
    ASSERT_FALSE(blocked);
    // rfind with position 0 tests that the error starts with the prefix.
    EXPECT_EQ(blocked.error().rfind("cannot open the database in " + (root / "plain-file" / "data").string() + ": ", 0),
              0u)
        << blocked.error();
}

TEST_F(SqliteTest, MigrationsRunOncePerVersionAndAFailedUpgradeLeavesTheFileAsItWas) {
    // Each list repeats the earlier steps, and the step count is the schema version: one is
    // version 1, two is version 2, and so on.
    const char* const one[] = {"CREATE TABLE a (x)"};
    const char* const two[] = {"CREATE TABLE a (x)", "CREATE TABLE b (y)"};
    // The third step's first statement is valid and the text after it is not, so a step that
    // failed part-way would leave table c behind; the next rows show it does not.
    const char* const three_broken[] = {"CREATE TABLE a (x)", "CREATE TABLE b (y)", "CREATE TABLE c (z);BROKEN"};
    const char* const three[] = {"CREATE TABLE a (x)", "CREATE TABLE b (y)", "CREATE TABLE c (z)"};
    // Each row opens the same file in turn; a step run twice would fail with "table already exists".
    struct Case {
        const char* name;
        Migrations migrations;
        const char* error;  // a part of the error; none when the open succeeds
        const char* version;
        const char* tables;
    };
    const Case cases[] = {
        {"a fresh file runs every step", one, nullptr, "1", "a,schema_version"},
        {"the same program again runs none", one, nullptr, "1", "a,schema_version"},
        {"a newer program runs only its new step", two, nullptr, "2", "a,b,schema_version"},
        {"a failing step fails the open", three_broken, "BROKEN", nullptr, nullptr},
        {"the failed upgrade left the file as it was", two, nullptr, "2", "a,b,schema_version"},
        {"its fixed successor runs the step", three, nullptr, "3", "a,b,c,schema_version"},
        {"an older program refuses a newer file", one, "the database has schema version 3, newer than this program's 1",
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto db = open(c.migrations);
        if (c.error) {
            ASSERT_FALSE(db);
            EXPECT_EQ(db.error().rfind("cannot open the database in ", 0), 0u) << db.error();
            EXPECT_NE(db.error().find(c.error), std::string::npos) << db.error();
            continue;
        }
        ASSERT_TRUE(db) << db.error();
        // A file upgraded from 1 to 2 expects "2" and not "1,2", so schema_version holds one row
        // with the current version.
        EXPECT_EQ(scalar(**db, "SELECT group_concat(version, ',') FROM schema_version"), c.version);
        // Tables are listed sorted by name, and schema_version itself counts among them.
        EXPECT_EQ(scalar(**db,
                         "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = "
                         "'table' ORDER BY name)"),
                  c.tables);
    }
}

TEST_F(SqliteTest, ParametersAndColumnsKeepTheirTypesAndNull) {
    auto db = open_ok();
    ASSERT_NE(db, nullptr);
    struct Case {
        const char* name;
        std::function<void(Statement&)> bind;
        bool null;
        std::optional<std::string> text;
        std::int64_t integer;
    };
    const Case cases[] = {
        {"a string", [](Statement& s) { s.text(1, std::string("héllo")); }, false, "héllo", 0},
        {"a string with a NUL inside", [](Statement& s) { s.text(1, std::string("a\0b", 3)); }, false,
         std::string("a\0b", 3), 0},
        {"a C string", [](Statement& s) { s.text(1, "plain"); }, false, "plain", 0},
        {"an empty optional text", [](Statement& s) { s.text(1, std::optional<std::string>()); }, true, std::nullopt,
         0},
        {"an empty string is not NULL", [](Statement& s) { s.text(1, std::optional<std::string>("")); }, false, "", 0},
        {"the largest integer", [](Statement& s) { s.integer(1, std::numeric_limits<std::int64_t>::max()); }, false,
         "9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"a negative integer", [](Statement& s) { s.integer(1, -42); }, false, "-42", -42},
        {"NULL", [](Statement& s) { s.null(1); }, true, std::nullopt, 0},
        {"nothing bound reads as NULL", [](Statement&) {}, true, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // "SELECT ?" returns its first parameter as a one-row result, so every binder is read
        // straight back.
        Statement select(*db, "SELECT ?");
        ASSERT_TRUE(select.ok()) << select.error();
        c.bind(select);
        ASSERT_EQ(select.step(), Step::Row);
        EXPECT_EQ(select.column_null(0), c.null);
        EXPECT_EQ(select.column_optional_text(0), c.text);
        // column_text turns NULL into "", while column_optional_text keeps the difference from an
        // empty string.
        EXPECT_EQ(select.column_text(0), c.text.value_or(""));
        // Text reads as integer 0 here, while the largest int64 reads back as text in full.
        EXPECT_EQ(select.column_integer(0), c.integer);
        // The second step must report the end, as the query yields one row.
        EXPECT_EQ(select.step(), Step::Done);
    }

    // Binders chain, and a row written is read back through the same types.
    Statement insert(*db, "INSERT INTO notes (id, body, stars) VALUES (?, ?, ?)");
    // Each binder returns the statement, so they chain before run executes it.
    ASSERT_TRUE(insert.text(1, "n1").text(2, std::string("body")).integer(3, 5).run());
    // changes counts the rows the last statement wrote: one here.
    EXPECT_EQ(db->changes(), 1);
    EXPECT_EQ(scalar(*db, "SELECT body || ':' || stars FROM notes WHERE id = 'n1'"), "body:5");
}

TEST_F(SqliteTest, FailuresAreValuesThatSayWhatWentWrong) {
    auto db = open_ok();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(db->exec("INSERT INTO notes (id, body) VALUES ('taken', 'x')"));
    struct Case {
        const char* name;
        const char* sql;
        // Unknown tables and syntax errors fail when the statement is compiled; constraint
        // failures only when it is stepped.
        bool compiles;
        const char* error;
    };
    const Case cases[] = {
        {"a duplicate key", "INSERT INTO notes (id, body) VALUES ('taken', 'y')", true, "UNIQUE constraint failed"},
        {"a missing required value", "INSERT INTO notes (id) VALUES ('new')", true, "NOT NULL constraint failed"},
        {"an unknown table", "SELECT * FROM nowhere", false, "no such table: nowhere"},
        {"not SQL", "SELEKT 1", false, "syntax error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Statement statement(*db, c.sql);
            EXPECT_EQ(statement.ok(), c.compiles);
            // run still returns an error for a statement that never compiled, carrying the compile
            // message.
            auto ran = statement.run();
            ASSERT_FALSE(ran);
            EXPECT_NE(ran.error().find(c.error), std::string::npos) << ran.error();
            EXPECT_EQ(statement.step(), Step::Error);
            EXPECT_NE(statement.error().find(c.error), std::string::npos) << statement.error();
        }
        auto executed = db->exec(c.sql);
        ASSERT_FALSE(executed);
        EXPECT_NE(executed.error().find(c.error), std::string::npos) << executed.error();
    }
    // "1x" means the one row and its body survived all four failures untouched.
    EXPECT_EQ(scalar(*db, "SELECT COUNT(*) || body FROM notes"), "1x");
}

TEST_F(SqliteTest, TransactionsKeepOnlyWhatWasCommittedAndDataOutlivesTheProgram) {
    {
        auto db = open_ok();
        ASSERT_NE(db, nullptr);
        {
            auto kept = Transaction::begin(*db, Transaction::Lock::Immediate);
            ASSERT_TRUE(kept) << kept.error();
            ASSERT_TRUE(db->exec("INSERT INTO notes (id, body) VALUES ('kept', 'k')"));
            ASSERT_TRUE(kept->commit());
        }
        {
            // This transaction ends without commit, so its insert must be rolled back.
            auto dropped = Transaction::begin(*db, Transaction::Lock::Deferred);
            ASSERT_TRUE(dropped) << dropped.error();
            ASSERT_TRUE(db->exec("INSERT INTO notes (id, body) VALUES ('dropped', 'd')"));
        }
        // A commit that fails leaves the transaction to be rolled back.
        {
            auto failed = Transaction::begin(*db, Transaction::Lock::Deferred);
            ASSERT_TRUE(failed);
            // The COMMIT inside this SQL ends the transaction itself and keeps 'half', so the
            // wrapper's own commit then fails because there is nothing left to commit.
            ASSERT_TRUE(db->exec("INSERT INTO notes (id, body) VALUES ('half', 'h'); COMMIT"));
            EXPECT_FALSE(failed->commit());
        }
        auto nested = Transaction::begin(*db, Transaction::Lock::Immediate);
        ASSERT_TRUE(nested);
        // A second begin on the same connection fails while the first is open; the outer one is
        // then dropped at the end of the block uncommitted.
        EXPECT_FALSE(Transaction::begin(*db, Transaction::Lock::Immediate)) << "no transaction inside another";
    }
    // Reopening after the first Database is gone shows what reached the file: 'kept' and 'half',
    // not 'dropped'.
    auto reopened = open_ok();
    ASSERT_NE(reopened, nullptr);
    EXPECT_EQ(scalar(*reopened, "SELECT group_concat(id, ',') FROM (SELECT id FROM notes ORDER BY id)"), "half,kept");
}

TEST_F(SqliteTest, ASecondWriterWaitsForTheFirstInsteadOfFailing) {
    auto first = open_ok();
    auto second = open_ok();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto held = Transaction::begin(*first, Transaction::Lock::Immediate);
    ASSERT_TRUE(held);
    ASSERT_TRUE(first->exec("INSERT INTO notes (id, body) VALUES ('first', '1')"));
    // The first writer commits after 300 ms on another thread, so the second begin below must
    // block until then.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        (void)held->commit();
    });
    auto started = std::chrono::steady_clock::now();
    auto waited = Transaction::begin(*second, Transaction::Lock::Immediate);
    auto elapsed = std::chrono::steady_clock::now() - started;
    release.join();
    ASSERT_TRUE(waited) << waited.error();
    // 200 ms, below the 300 ms hold, allows for timing slack while still proving the second begin
    // waited rather than failing at once.
    EXPECT_GE(elapsed, std::chrono::milliseconds(200));
    ASSERT_TRUE(second->exec("INSERT INTO notes (id, body) VALUES ('second', '2')"));
    ASSERT_TRUE(waited->commit());
    // The first connection sees both rows, so the second writer's commit reached the shared file.
    EXPECT_EQ(scalar(*first, "SELECT COUNT(*) FROM notes"), "2");
}

}  // namespace
}  // namespace lanterna::testing
