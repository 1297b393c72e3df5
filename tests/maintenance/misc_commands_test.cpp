// The engine cache reset, build information and updater environment, as `lanterna invoke` answers them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/json.h"
#include "maintenance/app_info.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Exit status and combined output of one run; status stays -1 when the binary is not named or the
// child did not exit normally.
struct Invocation {
    int status = -1;
    std::string out;
};

// Runs the binary named by LANTERNA_BIN with invoke and the command through the shell, reading its
// output until end of file.
Invocation invoke(const std::string& command) {
    const char* bin = std::getenv("LANTERNA_BIN");
    EXPECT_NE(bin, nullptr) << "LANTERNA_BIN is not set";
    Invocation result;
    if (!bin) return result;
    // The binary path is single-quoted so spaces survive the shell, and 2>&1 folds error output
    // into out so a failing command shows its message in the assertion.
    FILE* pipe = ::popen(("'" + std::string(bin) + "' invoke " + command + " 2>&1").c_str(), "r");
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
    int status = ::pclose(pipe);
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal yields
    // -1.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // One trailing newline is dropped so out can be compared with a single JSON line.
    if (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
    return result;
}

class MiscCommandsTest : public testing::TempEnvTest {};

TEST_F(MiscCommandsTest, ResetOpencodeCacheReportsRemovedMissingAndKeepsLinkTargets) {
    // Three cache folders are involved: the XDG one holds a file, the Library/Caches one is a link
    // to a folder outside, and ~/.cache does not exist.
    fs::path xdg_cache = root / "xdg-cache/opencode";
    write_text(xdg_cache / "models/a.bin", "cache");
    fs::path outside = root / "outside";
    write_text(outside / "keep.txt", "keep");
    fs::create_directories(home / "Library/Caches");
    fs::create_directory_symlink(outside, home / "Library/Caches/opencode");

    auto first = invoke("reset_opencode_cache");
    EXPECT_EQ(first.status, 0);
    // The link is reported as removed, yet its target keeps its file below, so the link itself
    // goes and is not followed. Both lists keep one folder order: XDG cache, ~/.cache,
    // Library/Caches.
    EXPECT_EQ(first.out, R"({"removed":[")" + xdg_cache.string() + R"(",")" +
                             (home / "Library/Caches/opencode").string() + R"("],"missing":[")" +
                             (home / ".cache/opencode").string() + R"("],"errors":[]})");
    EXPECT_FALSE(fs::exists(xdg_cache));
    EXPECT_EQ(read_text(outside / "keep.txt"), "keep");

    // A second run finds nothing, lists all three folders as missing and still reports no errors.
    auto second = invoke("reset_opencode_cache");
    EXPECT_EQ(second.out, R"({"removed":[],"missing":[")" + xdg_cache.string() + R"(",")" +
                              (home / ".cache/opencode").string() + R"(",")" +
                              (home / "Library/Caches/opencode").string() + R"("],"errors":[]})");
}

TEST_F(MiscCommandsTest, BuildInformationRecord) {
    struct Row {
        std::optional<std::string> dev_mode;
        bool expected;
        // A moved account service travels another way: the record keeps its four members.
        std::optional<std::string> account_origin;
    } rows[] = {{std::nullopt, false, std::nullopt}, {" Yes ", true, "http://127.0.0.1:5123"}, {"2", false, " "}};
    for (const auto& row : rows) {
        set_env("QUILLION_DEV_MODE", row.dev_mode);
        set_env("LANTERNA_ACCOUNT_ORIGIN", row.account_origin);
        auto r = invoke("app_build_info");
        ASSERT_EQ(r.status, 0) << r.out;
        auto record = parse_json(r.out);
        ASSERT_TRUE(record.ok()) << r.out;
        std::vector<std::string> keys;
        for (auto it = record->begin(); it != record->end(); ++it) keys.push_back(it.key());
        // Keys are compared in iteration order, so the member order is checked as well as the
        // names.
        EXPECT_EQ(keys, (std::vector<std::string>{"version", "gitSha", "buildEpoch", "quillionDevMode"})) << r.out;
        EXPECT_EQ((*record)["version"], "0.11.199");
        EXPECT_EQ((*record)["quillionDevMode"], row.expected) << r.out;
        const Json& sha = (*record)["gitSha"];
        // gitSha may be null; otherwise it must be a 40-character string.
        EXPECT_TRUE(sha.is_null() || (sha.is_string() && sha.get<std::string>().size() == 40)) << r.out;
        const Json& epoch = (*record)["buildEpoch"];
        EXPECT_TRUE(epoch.is_null() || (epoch.is_string() && !epoch.get<std::string>().empty())) << r.out;
    }
    // Cleared after the loop because the last row leaves an origin set.
    set_env("LANTERNA_ACCOUNT_ORIGIN", std::nullopt);
}

TEST_F(MiscCommandsTest, UpdaterEnvironment) {
    auto r = invoke("updater_environment");
    ASSERT_EQ(r.status, 0) << r.out;
    // canonical resolves links, so the expected executablePath is the real file the command
    // reports.
    fs::path exe = fs::canonical(std::getenv("LANTERNA_BIN"));
    // A build folder is no per-user install, so it cannot update itself (tests/updater covers the install that can).
    const std::string not_installed =
        "This copy of Lanterna does not run from a per-user install (~/.local/lib/lanterna), so it cannot update "
        "itself.";
    // appBundlePath is three levels above the executable, the folder that holds it as
    // Contents/MacOS/name.
    EXPECT_EQ(r.out, R"({"supported":false,"reason":")" + not_installed + R"(","executablePath":")" + exe.string() +
                         R"(","appBundlePath":")" + exe.parent_path().parent_path().parent_path().string() + R"("})");

    const std::string reason =
        "Lanterna is running from a mounted disk image. Install it to Applications to enable updates.";
    struct Row {
        std::optional<fs::path> exe;
        std::string expected;
    } rows[] = {
        {fs::path("/Volumes/Lanterna/Lanterna.app/Contents/MacOS/Lanterna"),
         R"({"supported":false,"reason":")" + reason +
             R"(","executablePath":"/Volumes/Lanterna/Lanterna.app/Contents/MacOS/Lanterna","appBundlePath":"/Volumes/Lanterna/Lanterna.app"})"},
        {fs::path("/private/var/folders/x/AppTranslocation/1/d/Lanterna.app/Contents/MacOS/Lanterna"),
         R"({"supported":false,"reason":")" + reason +
             R"(","executablePath":"/private/var/folders/x/AppTranslocation/1/d/Lanterna.app/Contents/MacOS/Lanterna","appBundlePath":"/private/var/folders/x/AppTranslocation/1/d/Lanterna.app"})"},
        {fs::path("/Applications/Lanterna.app/Contents/MacOS/Lanterna"),
         R"({"supported":false,"reason":")" + not_installed +
             R"(","executablePath":"/Applications/Lanterna.app/Contents/MacOS/Lanterna","appBundlePath":"/Applications/Lanterna.app"})"},
        {fs::path("/lanterna"), R"({"supported":false,"reason":")" + not_installed +
                                    R"(","executablePath":"/lanterna","appBundlePath":null})"},
        {std::nullopt, R"({"supported":true,"reason":null,"executablePath":null,"appBundlePath":null})"},
    };
    // Paths are fed in directly. Disk image and translocated paths get the disk image reason, and
    // a bundle outside the per-user install gets the not-installed reason. A path with no bundle
    // above it gets a null appBundlePath, and no path at all reports supported.
    for (const auto& row : rows) EXPECT_EQ(to_compact_json(updater_environment_for(row.exe)), row.expected);
}

}  // namespace
}  // namespace lanterna
