/*
 * Finds the engine executable by trying candidates in a fixed order and stopping at the first
 * entry that exists. The order is the OPENCODE_BIN_PATH variable, then the bundled sidecar
 * locations when the caller prefers them, then each PATH directory, then a fixed list of install
 * locations. Each candidate checked adds a note, found or missing, so a failed search can explain
 * itself through engine_not_found_message. BinPathOverride lets a caller put its own path into
 * that variable for one scope, under the shared environment mutex.
 */
#include "engine/engine_resolution.h"

#include <fmt/format.h>

#include "core/env.h"
#include "core/text.h"
#include "engine/engine_install.h"
#include "paths/paths.h"
#include "platform/process.h"

namespace lanterna {

namespace {

// Any kind of entry counts; the executable bit is not looked at.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// Splits on ':' and keeps empty pieces, so "/a::/b" gives "/a", "", "/b" and an empty string gives
// one empty piece. An empty piece later joins to a bare relative name, which is checked against
// the working directory.
std::vector<std::string> split_path_var(const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto end = value.find(':', start);
        if (end == std::string::npos) end = value.size();
        out.push_back(value.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

// The order is the executable directory, then the resource directory's sidecars folder, then the
// resource directory itself, then the development path. If all four are missing, the result has
// four "missing" notes and no path.
SidecarCandidate sidecar_candidate(const std::optional<fs::path>& resource_dir,
                                   const std::optional<fs::path>& exe_dir) {
    std::vector<fs::path> candidates;
    if (exe_dir) candidates.push_back(*exe_dir / "opencode");
    if (resource_dir) {
        candidates.push_back(*resource_dir / "sidecars" / "opencode");
        candidates.push_back(*resource_dir / "opencode");
    }
    candidates.emplace_back(kDevSidecarEngine);
    SidecarCandidate out;
    for (const auto& c : candidates) {
        if (entry_exists(c)) {
            out.notes.push_back(fmt::format("Using bundled sidecar: {}", c.string()));
            out.path = c;
            return out;
        }
        out.notes.push_back(fmt::format("Sidecar missing: {}", c.string()));
    }
    return out;
}

EngineResolution resolve_engine(bool prefer_sidecar, const std::optional<fs::path>& resource_dir,
                                const std::optional<fs::path>& exe_dir) {
    EngineResolution out;
    // A blank value counts as unset. A set value is trimmed, and if nothing exists there the
    // search goes on instead of failing.
    if (auto explicit_path = env_var("OPENCODE_BIN_PATH"); explicit_path && !is_blank(*explicit_path)) {
        fs::path p = trim(*explicit_path);
        if (entry_exists(p)) {
            out.notes.push_back(fmt::format("Using OPENCODE_BIN_PATH: {}", p.string()));
            out.path = p;
            return out;
        }
        out.notes.push_back(fmt::format("OPENCODE_BIN_PATH set but missing: {}", p.string()));
    }
    if (prefer_sidecar) {
        auto sidecar = sidecar_candidate(resource_dir, exe_dir);
        // The sidecar notes are copied even when no sidecar was found, so the final message lists
        // them.
        out.notes.insert(out.notes.end(), sidecar.notes.begin(), sidecar.notes.end());
        if (sidecar.path) {
            out.path = sidecar.path;
            return out;
        }
    }
    // Only a hit here sets in_path. Entries taken from the variable are used as they are, without
    // trimming.
    if (auto path_var = env_var("PATH")) {
        for (const auto& dir : split_path_var(*path_var)) {
            fs::path candidate = fs::path(dir) / "opencode";
            if (entry_exists(candidate)) {
                out.notes.push_back(fmt::format("Found in PATH: {}", candidate.string()));
                out.path = candidate;
                out.in_path = true;
                return out;
            }
        }
    }
    out.notes.emplace_back("Not found on PATH");
    std::vector<fs::path> fixed;
    if (auto home = home_dir()) fixed.push_back(*home / ".opencode" / "bin" / "opencode");
    // The last one is Homebrew's prefix on Linux, the counterpart of /opt/homebrew on a Mac.
    for (const char* p : {"/opt/homebrew/bin/opencode", "/usr/local/bin/opencode", "/usr/bin/opencode",
                          "/home/linuxbrew/.linuxbrew/bin/opencode"})
        fixed.emplace_back(p);
    for (const auto& candidate : fixed) {
        if (entry_exists(candidate)) {
            out.notes.push_back(fmt::format("Found at {}", candidate.string()));
            out.path = candidate;
            return out;
        }
        out.notes.push_back(fmt::format("Missing: {}", candidate.string()));
    }
    return out;
}

// A textual match answers first. Otherwise the paths are compared element by element, so both must
// have the same components in the same order.
bool is_sidecar(const std::optional<fs::path>& sidecar_path, const fs::path& resolved_path) {
    if (!sidecar_path) return false;
    if (sidecar_path->string() == resolved_path.string()) return true;
    return std::equal(sidecar_path->begin(), sidecar_path->end(), resolved_path.begin(), resolved_path.end());
}

std::string engine_not_found_message(const EngineResolution& resolution) {
    std::string notes;
    // Joins the notes with newlines, with no trailing newline.
    for (const auto& n : resolution.notes) notes += (notes.empty() ? "" : "\n") + n;
    return fmt::format("OpenCode CLI not found.\n\nInstall with:\n- {}\n\nNotes:\n{}", install_command(), notes);
}

// The old value is read and the new one written under one hold of the environment mutex, so
// another override cannot run between them.
BinPathOverride::BinPathOverride(const std::optional<std::string>& value) {
    // A call without a path leaves the variable alone: a person's own OPENCODE_BIN_PATH must still count.
    if (!value || is_blank(*value)) return;
    std::lock_guard lock(environment_mutex());
    active_ = true;
    previous_ = env_var("OPENCODE_BIN_PATH");
    set_env_var("OPENCODE_BIN_PATH", trim(*value));
}

// Only an override that changed the variable restores it. A previous value is put back; otherwise
// the variable is removed again.
BinPathOverride::~BinPathOverride() {
    if (!active_) return;
    std::lock_guard lock(environment_mutex());
    if (previous_)
        set_env_var("OPENCODE_BIN_PATH", *previous_);
    else
        unset_env_var("OPENCODE_BIN_PATH");
}

}  // namespace lanterna
