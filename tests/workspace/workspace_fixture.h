#pragma once
// Shared fixture for the workspace tests: a private HOME/XDG and quick access to the state file.
#include <sys/stat.h>

#include <string>

#include "paths/paths.h"
#include "support/temp_env.h"
#include "workspace/state.h"

namespace lanterna::testing {

class WorkspaceTest : public TempEnvTest {
protected:
    fs::path state_file() const { return app_data_dir().value() / "quillion-workspaces.json"; }
    void write_state(const std::string& text) const { write_text(state_file(), text); }
    std::string read_state() const { return read_text(state_file()); }
    // A real folder under the case's root, canonical like the commands store it.
    std::string make_folder(const std::string& name) const {
        auto p = root / name;
        fs::create_directories(p);
        return fs::canonical(p).string();
    }
};

inline unsigned file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace lanterna::testing
