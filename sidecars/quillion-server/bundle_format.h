#pragma once
// Shared bundles: a skill, a set of skills or a whole workspace profile as one JSON document. Checked on publish,
// summarised on the public page, stored in the server's database when no bundle service is configured.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace lanterna::sqlite {
class Database;
}

namespace lanterna::server_program {

// The bundle as it will be kept: entries without name or content (skills) or path (files) dropped, default
// names filled in. The errors are the sentences the interface shows ("Invalid bundle payload.", ...).
Result<Json> validate_bundle(const Json& payload);

struct BundleSummary {
    std::string title;
    std::string description;
    std::vector<std::string> items;
};
BundleSummary summarize_bundle(const Json& bundle);

// 22 URL-safe characters from 16 random bytes.
std::string new_bundle_id();
// URL-safe characters only, 8 to 64 of them: checked before any lookup.
bool is_bundle_id(std::string_view id);

struct StoredBundle {
    std::string id;
    std::string bundle_type;
    std::optional<std::string> name;
    std::string payload;  // the JSON text
    std::int64_t created_at = 0;
};
Status store_bundle(sqlite::Database& database, const StoredBundle& bundle);
Result<std::optional<StoredBundle>> load_bundle(sqlite::Database& database, const std::string& id);

// The public page of a bundle: its summary, escaped, with a link to its data; no script.
std::string bundle_page(const Json& bundle, const std::string& data_href);

}  // namespace lanterna::server_program
