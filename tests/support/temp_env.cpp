/*
 * Gives each test case an environment of its own: SetUp makes a randomly named folder under the
 * system temp directory, points HOME and the XDG folders inside it and unsets some variables.
 * set_env records each variable's value from before its first change, so TearDown can restore them
 * all before it deletes the folder. The free helpers read and write whole files, look up the
 * engine binary in the environment and run shell commands.
 */
#include "support/temp_env.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/crypto.h"

namespace lanterna::testing {

void TempEnvTest::set_env(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change records a value, so TearDown restores the state from before the case,
    // not an intermediate one.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        // nullopt records that the variable was absent, so TearDown unsets it.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name.c_str());
}

void TempEnvTest::SetUp() {
    // The random suffix keeps cases from sharing a folder.
    root = fs::temp_directory_path() / ("lanterna-test-" + random_hex(12));
    home = root / "home";
    fs::create_directories(home);
    set_env("HOME", home.string());
    set_env("USERPROFILE", std::nullopt);
    set_env("XDG_DATA_HOME", (root / "xdg-data").string());
    set_env("XDG_CONFIG_HOME", (root / "xdg-config").string());
    set_env("XDG_CACHE_HOME", (root / "xdg-cache").string());
    set_env("XDG_STATE_HOME", (root / "xdg-state").string());
    set_env("QUILLION_DEV_MODE", std::nullopt);
}

void TempEnvTest::TearDown() {
    for (auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    saved_.clear();
    std::error_code ec;
    // Owner permissions are added first so remove_all can enter folders a case made read-only;
    // both calls take an error code, so a missing root does not throw.
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root, ec);
}

void write_text(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::optional<std::string> test_engine_path() {
    const char* bin = std::getenv("LANTERNA_TEST_ENGINE");
    // An empty value counts as unset.
    if (!bin || !*bin) return std::nullopt;
    return std::string(bin);
}

int run_shell(const std::string& command) {
    int status = std::system(command.c_str());
    // The command's exit code when it exited normally, otherwise -1, for example when a signal
    // killed it.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lanterna::testing
