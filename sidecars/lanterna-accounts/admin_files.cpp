/*
 * Manages an admin folder of sample skills, MCP server definitions and schedules. seed_admin_dir
 * writes the samples only when the folder does not exist yet. list_skills, skill_files and
 * list_json_items then read the folder back as JSON. Every file they read first passes servable,
 * which resolves links, keeps the file inside the folder being listed and caps its size. Skill ids
 * from outside are checked by valid_skill_id before they are used in a path.
 */
#include "lanterna-accounts/admin_files.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "core/files.h"
#include "core/text.h"

namespace lanterna::accounts_program {
namespace fs = std::filesystem;
namespace {

// 1024 * 1024 = 1048576 bytes is the largest file that servable accepts.
constexpr std::uintmax_t kMaxFileBytes = 1024 * 1024;
// The most files one skill's listing returns.
constexpr std::size_t kMaxSkillFiles = 200;

struct SeedFile {
    const char* path;
    const char* text;
};

// Each path is relative to the admin folder, and seed_admin_dir writes its text there as is.
const SeedFile kSeed[] = {
    {"skills/release-notes/SKILL.md",
     "---\n"
     "name: release-notes\n"
     "description: Write release notes from the commits since the last tag.\n"
     "---\n\n"
     "# Release notes\n\n"
     "1. List the commits since the last tag (`git log --oneline $(git describe --tags --abbrev=0)..HEAD`).\n"
     "2. Group them into Added, Changed and Fixed, using `template.md` for the layout.\n"
     "3. Leave out merge commits and changes that only touch tests.\n"},
    {"skills/release-notes/template.md", "## Added\n\n## Changed\n\n## Fixed\n"},
    {"skills/code-review/SKILL.md",
     "---\n"
     "name: code-review\n"
     "description: Review the working tree's changes for bugs, missing tests and unclear names.\n"
     "---\n\n"
     "# Code review\n\n"
     "Read `git diff`, then report problems first (bugs, data loss, security), then missing tests, then style.\n"
     "Quote the lines you mean and say how to fix each problem.\n"},
    {"mcp/filesystem.json",
     "{\n"
     "  \"id\": \"filesystem\",\n"
     "  \"name\": \"Filesystem\",\n"
     "  \"description\": \"Read and write files in the workspace through the MCP filesystem server.\",\n"
     "  \"config\": {\n"
     "    \"type\": \"local\",\n"
     "    \"command\": [\"npx\", \"-y\", \"@modelcontextprotocol/server-filesystem\", \".\"],\n"
     "    \"enabled\": true\n"
     "  }\n"
     "}\n"},
    {"mcp/team-docs.json",
     "{\n"
     "  \"id\": \"team-docs\",\n"
     "  \"name\": \"Team docs\",\n"
     "  \"description\": \"The team's documentation search (edit the URL for your own server).\",\n"
     "  \"config\": {\n"
     "    \"type\": \"remote\",\n"
     "    \"url\": \"https://docs.example.com/mcp\",\n"
     "    \"enabled\": false\n"
     "  }\n"
     "}\n"},
    {"scheduler/daily-summary.json",
     "{\n"
     "  \"id\": \"daily-summary\",\n"
     "  \"name\": \"Daily summary\",\n"
     "  \"description\": \"Every weekday morning, summarise yesterday's commits and open TODOs.\",\n"
     "  \"schedule\": \"0 9 * * 1-5\",\n"
     "  \"prompt\": \"Summarise the commits of the last day and list the open TODO comments.\"\n"
     "}\n"},
    {"scheduler/weekly-dependencies.json",
     "{\n"
     "  \"id\": \"weekly-dependencies\",\n"
     "  \"name\": \"Weekly dependency check\",\n"
     "  \"description\": \"Every Monday, list outdated dependencies and known advisories.\",\n"
     "  \"schedule\": \"0 8 * * 1\",\n"
     "  \"prompt\": \"List the outdated dependencies of this project and any security advisories for them.\"\n"
     "}\n"},
};

// The front matter's `key: value` lines of a SKILL.md.
std::optional<std::string> front_matter_value(const std::string& text, const std::string& key) {
    // The front matter must start the text with "---" and ends at the first "\n---" after it.
    if (!starts_with(text, "---")) return std::nullopt;
    auto end = text.find("\n---", 3);
    if (end == std::string::npos) return std::nullopt;
    std::size_t at = text.find('\n');
    while (at != std::string::npos && at < end) {
        auto next = text.find('\n', at + 1);
        // The loop starts at the line after the opening "---" and stops at the closing one, since
        // `at` then equals `end`.
        std::string line = text.substr(at + 1, (next == std::string::npos ? text.size() : next) - at - 1);
        // The colon is part of the match, so "names:" does not match "name", but only a key at the
        // very start of a line is found.
        if (starts_with(line, key + ":")) {
            std::string value = trim(line.substr(key.size() + 1));
            // Quotes are removed only when they match at both ends: "\"x\"" gives x, while "\"x"
            // stays as it is.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            return value;
        }
        at = next;
    }
    return std::nullopt;
}

// A regular file inside `root` (after following links), small enough to serve.
bool servable(const fs::path& root, const fs::path& path) {
    std::error_code ec;
    // canonical follows every link and fails for a missing path, so broken links and missing files
    // are rejected.
    auto real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec)) return false;
    auto rel = real.lexically_relative(root);
    // A path outside root gives a relative path starting with "..". This works because every
    // caller passes a canonical root.
    if (rel.empty() || *rel.begin() == "..") return false;
    // A size that cannot be read also gives false, through the error check.
    return fs::file_size(real, ec) <= kMaxFileBytes && !ec;
}

}  // namespace

Status seed_admin_dir(const fs::path& dir) {
    // Any existing folder, even an empty one, is left alone, so sample files the admin deleted are
    // not written again.
    if (path_exists(dir)) return ok_status();
    for (const auto& file : kSeed) {
        auto path = dir / file.path;
        TRY_STATUS(create_dirs(path.parent_path()));
        TRY_STATUS(write_file_atomic(path, file.text));
    }
    return ok_status();
}

bool valid_skill_id(const std::string& id) {
    // Only ASCII letters, digits, '.', '_' and '-' up to 128 characters are allowed, with no
    // leading dot. This rules out "." and "..", hidden names and any slash, so an id never leaves
    // the skills folder.
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

Json list_skills(const fs::path& dir) {
    Json items = Json::array();
    std::error_code ec;
    auto root = fs::canonical(dir / "skills", ec);
    // A missing skills folder gives an empty list, not an error.
    if (ec) return items;
    std::vector<std::string> slugs;
    for (const auto& entry : fs::directory_iterator(root, ec)) {
        std::string slug = entry.path().filename().string();
        // Only folders with a valid id and a servable SKILL.md are listed; plain files fail at
        // SKILL.md.
        if (valid_skill_id(slug) && servable(root, entry.path() / "SKILL.md")) slugs.push_back(slug);
    }
    // The slugs are sorted by byte order so the listing is stable.
    std::sort(slugs.begin(), slugs.end());
    for (const auto& slug : slugs) {
        auto text = read_file(root / slug / "SKILL.md");
        if (!text) continue;
        Json item;
        item["id"] = slug;
        item["slug"] = slug;
        // `id` and `slug` are the same, and the name falls back to the slug when the front matter
        // has none.
        item["name"] = front_matter_value(*text, "name").value_or(slug);
        item["description"] = front_matter_value(*text, "description").value_or("");
        items.push_back(std::move(item));
    }
    return items;
}

std::optional<Json> skill_files(const fs::path& dir, const std::string& id) {
    if (!valid_skill_id(id)) return std::nullopt;
    std::error_code ec;
    auto skills = fs::canonical(dir / "skills", ec);
    if (ec) return std::nullopt;
    auto folder = skills / id;
    // An invalid id, a missing skills folder, or no servable SKILL.md all give none.
    if (!servable(skills, folder / "SKILL.md")) return std::nullopt;
    auto root = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    std::vector<std::string> paths;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Linked folders are not descended into, but linked files are still checked by servable
        // against the skill's root.
        if (it->is_symlink(ec) && it->is_directory(ec)) it.disable_recursion_pending();
        // Folders fail servable because they are not regular files, so only files are listed.
        if (!servable(root, it->path())) continue;
        paths.push_back(it->path().lexically_relative(root).generic_string());
        // The cap applies before sorting, so which 200 are kept depends on the directory's own
        // order.
        if (paths.size() >= kMaxSkillFiles) break;
    }
    std::sort(paths.begin(), paths.end());
    Json files = Json::array();
    for (const auto& path : paths) {
        auto text = read_file(root / path);
        if (!text) continue;
        // Contents are forced to valid UTF-8 so that any file can go into the JSON answer.
        files.push_back(Json{{"path", path}, {"content", to_valid_utf8(*text)}});
    }
    return Json{{"slug", id}, {"files", std::move(files)}};
}

// `kind` names the subfolder to read, such as "mcp" or "scheduler".
Json list_json_items(const fs::path& dir, const std::string& kind) {
    Json items = Json::array();
    std::error_code ec;
    auto root = fs::canonical(dir / kind, ec);
    if (ec) return items;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(root, ec))
        if (entry.path().extension() == ".json" && servable(root, entry.path())) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        auto text = read_file(file);
        // A read failure is turned into a failed parse, so one check below handles both.
        auto parsed = text ? parse_json(*text) : Result<Json>(make_error(text.error()));
        if (!parsed || !parsed->is_object()) {
            // A bad file is logged and skipped, so the rest of the list is still served.
            std::fprintf(stderr, "lanterna-accounts: skipped %s: not a JSON object\n", file.string().c_str());
            continue;
        }
        Json item = std::move(*parsed);
        // An `id` written in the file is kept; otherwise "daily-summary.json" gets
        // "daily-summary".
        if (!item.contains("id")) item["id"] = file.stem().string();
        items.push_back(std::move(item));
    }
    return items;
}

}  // namespace lanterna::accounts_program
