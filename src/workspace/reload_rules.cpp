/*
 * Decides whether a changed file path should trigger an engine reload, and names the reason.
 * reload_reason first turns backslashes into slashes and lowercases the path. classify then
 * matches it against fixed directory and file patterns, and is_clutter drops system and database
 * side files, even inside matched directories. is_reload_event_kind filters event kinds on its
 * own.
 */
#include "workspace/reload_rules.h"

#include <algorithm>
#include <array>

#include "core/text.h"

namespace lanterna {

namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first matching rule wins. For example, "/r/.opencode/agents/a.md" returns "agents" at the
// agents-directory rule, before the agents.md rule is reached.
std::optional<std::string> classify(std::string_view p) {
    if (ends_with(p, "/quillion.json")) return std::nullopt;  // written by us
    if (contains(p, "/.opencode/skills/") || ends_with(p, "/.opencode/skills")) return "skills";
    if (contains(p, "/.opencode/agents/") || contains(p, "/.opencode/agent/")) return "agents";
    if (contains(p, "/.opencode/commands/") || contains(p, "/.opencode/command/")) return "commands";
    if (contains(p, "/.opencode/plugins/")) return "plugins";
    if (ends_with(p, "/opencode.json") || ends_with(p, "/opencode.jsonc")) return "config";
    // Only an agents.md outside ".opencode/" counts here, such as "/repo/agents.md"; one under
    // ".opencode/" counts only through the directory rules above.
    if (ends_with(p, "/agents.md") && !contains(p, "/.opencode/")) return "agents";
    return std::nullopt;
}

// System clutter and database side files.
bool is_clutter(std::string_view lower) {
    static constexpr std::array<std::string_view, 7> kSuffixes = {".ds_store",   "desktop.ini", ".localized", ".db",
                                                                  ".db-journal", ".db-wal",     ".db-shm"};
    return std::any_of(kSuffixes.begin(), kSuffixes.end(), [&](std::string_view s) { return ends_with(lower, s); });
}

}  // namespace

std::optional<std::string> reload_reason(std::string_view path) {
    std::string p(path);
    // The patterns are all lowercase with forward slashes, so "C:\Repo\AGENTS.md" becomes
    // "c:/repo/agents.md" and classifies as "agents".
    std::replace(p.begin(), p.end(), '\\', '/');
    p = to_lower_ascii(p);
    auto reason = classify(p);
    // Clutter is checked after classification, so "/r/.opencode/plugins/cache.db" is dropped even
    // though it matched "plugins".
    if (!reason || is_clutter(p)) return std::nullopt;
    return reason;
}

bool is_reload_event_kind(platform::FileEventKind kind) {
    using K = platform::FileEventKind;
    return kind == K::Create || kind == K::Remove || kind == K::ModifyData || kind == K::ModifyAny ||
           kind == K::ModifyName;
}

}  // namespace lanterna
