#pragma once
// Which `opencode` executable to run, with notes explaining the choice in the order the checks ran.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace lanterna {

namespace fs = std::filesystem;

struct EngineResolution {
    std::optional<fs::path> path;
    bool in_path = false;  // found through PATH
    std::vector<std::string> notes;
};

struct SidecarCandidate {
    std::optional<fs::path> path;
    std::vector<std::string> notes;
};

// The engine sidecar of the development tree, relative to the working directory.
inline constexpr const char* kDevSidecarEngine = "build/sidecars/opencode";

SidecarCandidate sidecar_candidate(const std::optional<fs::path>& resource_dir, const std::optional<fs::path>& exe_dir);

EngineResolution resolve_engine(bool prefer_sidecar, const std::optional<fs::path>& resource_dir,
                                const std::optional<fs::path>& exe_dir);

// The sidecar path is given and names the resolved file (as text, or component by component).
bool is_sidecar(const std::optional<fs::path>& sidecar_path, const fs::path& resolved_path);

// "OpenCode CLI not found.\n\nInstall with:\n- {command}\n\nNotes:\n{notes}"
std::string engine_not_found_message(const EngineResolution& resolution);

// While alive, OPENCODE_BIN_PATH holds the trimmed value; afterwards the previous state comes back. An absent or
// blank value changes nothing, so the environment's own value stays in force. Process-wide: children of every
// thread see it meanwhile.
class BinPathOverride {
public:
    explicit BinPathOverride(const std::optional<std::string>& value);
    ~BinPathOverride();
    BinPathOverride(const BinPathOverride&) = delete;
    BinPathOverride& operator=(const BinPathOverride&) = delete;

private:
    bool active_ = false;
    std::optional<std::string> previous_;
};

}  // namespace lanterna
