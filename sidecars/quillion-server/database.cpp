#include "quillion-server/database.h"

#include <iterator>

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

}  // namespace

Result<std::shared_ptr<Database>> open_database(const std::filesystem::path& data_dir) {
    TRY(auto database, Database::open(data_dir, kDatabaseFileName, kMigrations));
    return std::shared_ptr<Database>(std::move(database));
}

}  // namespace lanterna::server_program
