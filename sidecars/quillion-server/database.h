#pragma once
// The server's one SQLite file in its data folder: issued tokens (hashes only), scheduler runs and hosted
// bundles. Owner-only (0600 in a 0700 folder), WAL so a reader can look in while the server writes, and numbered
// migration steps so a newer program upgrades an older file in one transaction.
#include <filesystem>
#include <memory>

#include "common/sqlite.h"
#include "core/result.h"

namespace lanterna::server_program {

inline constexpr const char* kDatabaseFileName = "quillion-server.db";
inline constexpr int kSchemaVersion = 3;

using sqlite::Database;
using sqlite::Statement;
using sqlite::Step;

// Creates the folder and file owner-only when missing and applies the migrations.
Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& data_dir);

}  // namespace lanterna::server_program
