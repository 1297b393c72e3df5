#pragma once
// The helper programs' one SQLite file each: opened owner-only (0600 in a 0700 folder) with WAL, upgraded by
// numbered migration steps, and used through statements whose failures are values. Nothing else sees SQLite.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lanterna::sqlite {

// Step n takes the schema from version n to n + 1; released steps never change.
using Migrations = std::span<const char* const>;

class Database {
public:
    // Creates `dir` (0700) and `dir/file_name` (0600) when missing, opens it and applies the migrations the file
    // has not seen yet, all in one transaction.
    static Result<std::unique_ptr<Database>> open(const std::filesystem::path& dir, std::string_view file_name,
                                                  Migrations migrations);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Every use of the handle holds this lock: one statement sequence at a time, so a transaction is never
    // interleaved with another thread's statements.
    std::mutex& mutex() const { return mutex_; }
    // Runs one or more statements that answer no rows.
    Status exec(std::string_view sql);
    int changes() const;  // rows touched by the last statement
    const std::filesystem::path& path() const { return path_; }

private:
    friend class Statement;
    Database(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    std::string last_error() const;
    Status migrate(Migrations migrations);

    mutable std::mutex mutex_;
    sqlite3* db_;
    std::filesystem::path path_;
};

enum class Step { Row, Done, Error };

// One prepared statement. One that did not compile answers Error from every step; `error()` says why.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }

    // Parameters count from 1.
    Statement& text(int index, const char* value);
    Statement& text(int index, const std::string& value);
    Statement& text(int index, const std::optional<std::string>& value);  // none binds NULL
    Statement& integer(int index, std::int64_t value);
    Statement& null(int index);

    Step step();
    // Steps a statement that answers no rows.
    Status run();
    // The message of the last failure (compiling or stepping).
    const std::string& error() const { return error_; }

    // Columns count from 0 and read the current row.
    bool column_null(int index) const;
    std::string column_text(int index) const;  // NULL reads as ""
    std::optional<std::string> column_optional_text(int index) const;
    std::int64_t column_integer(int index) const;

private:
    Database& db_;
    sqlite3_stmt* stmt_ = nullptr;
    std::string error_;
};

// BEGIN on `begin`; ROLLBACK when it goes out of scope without a commit that succeeded.
class Transaction {
public:
    enum class Lock { Deferred, Immediate };
    static Result<Transaction> begin(Database& db, Lock lock);
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    Status commit();

private:
    explicit Transaction(Database& db) : db_(&db) {}
    Database* db_;
};

}  // namespace lanterna::sqlite
