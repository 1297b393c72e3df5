#pragma once
// The server's one SQLite file in its data folder: issued tokens (hashes only), scheduler runs and hosted
// bundles. Owner-only (0600 in a 0700 folder), WAL so a reader can look in while the server writes, and numbered
// migration steps so a newer program upgrades an older file in one transaction.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lanterna::server_program {

inline constexpr const char* kDatabaseFileName = "quillion-server.db";
inline constexpr int kSchemaVersion = 3;

// One prepared statement; `ok()` is false when it did not compile (`error()` says why).
class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return stmt_ != nullptr; }
    void text(int index, const std::optional<std::string>& value);
    void integer(int index, std::int64_t value);
    void null(int index);
    int step();  // SQLITE_ROW, SQLITE_DONE or an error code
    bool column_null(int index) const;
    std::optional<std::string> column_text(int index) const;
    std::int64_t column_integer(int index) const;
    std::string error() const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    // Creates the folder and file owner-only when missing and applies the migrations.
    static Result<std::shared_ptr<Database>> open(const std::filesystem::path& data_dir);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Every use of the handle holds this lock: one statement sequence at a time, so a transaction is never
    // interleaved with another thread's statements.
    std::mutex& mutex() const { return mutex_; }
    sqlite3* handle() const { return db_; }
    Status exec(const char* sql);
    int changes() const;  // rows touched by the last statement
    const std::filesystem::path& path() const { return path_; }

private:
    Database(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    mutable std::mutex mutex_;
    sqlite3* db_;
    std::filesystem::path path_;
};

}  // namespace lanterna::server_program
