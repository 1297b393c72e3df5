#pragma once
// Where the outside scheduler keeps its job files, and reading them all.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "scheduler/scheduled_job.h"

namespace lanterna {

struct SchedulerDirs {
    std::filesystem::path scopes_root;  // home/.config/opencode/scheduler/scopes
    std::filesystem::path legacy_jobs;  // home/.config/opencode/jobs
};

// QUILLION_SCHEDULER_HOME (trimmed) when not blank, else the user's home; "Failed to resolve home directory".
Result<SchedulerDirs> scheduler_dirs();

// Scoped jobs (taking the scope folder's name when they carry no scopeId), then legacy jobs; unreadable
// folders and files that are not jobs are skipped.
std::vector<ScheduledJob> read_jobs_from(const SchedulerDirs& dirs);

// Trimmed; empty stays empty; else the canonical path when it resolves, else the trimmed text.
std::string normalize_scope_path(std::string_view text);

// Everything readable, filtered by `scope_root` when given, sorted by name.
Result<std::vector<ScheduledJob>> read_all_jobs(const std::optional<std::string>& scope_root);

}  // namespace lanterna
