#pragma once
// Pure rules for finding and ordering jobs: lower-casing, the slug form of a query, the loose name match.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduler/scheduled_job.h"

namespace lanterna {

// Lower case for ASCII and the common alphabetic blocks (Latin-1, Latin Extended-A, Greek, Cyrillic).
std::string to_lower_unicode(std::string_view text);

// Lower-cased; runs of anything but ASCII letters and digits become one "-"; "-" stripped from both ends.
std::string job_slug_form(std::string_view query);

// Stable sort by lower-cased name, comparing bytes.
void sort_jobs_by_name(std::vector<ScheduledJob>& jobs);

// The first job (in list order) passing any of: slug equals the query; slug equals its slug form;
// slug ends with "-" + slug form; lower-cased name equals the lower-cased query; or contains it.
std::optional<std::size_t> find_job_index(const std::vector<ScheduledJob>& jobs, std::string_view trimmed_query);

// A name that may stand as one file name inside a folder we chose (no separators, no "." or "..", no NUL).
bool is_plain_file_component(std::string_view name);

}  // namespace lanterna
