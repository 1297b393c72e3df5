#pragma once
// Each test case runs with its own HOME and XDG folders, removed afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace lanterna::testing {

namespace fs = std::filesystem;

class TempEnvTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Sets (or with nullopt unsets) a variable for this case only.
    void set_env(const std::string& name, const std::optional<std::string>& value);

    fs::path root;  // a fresh folder for the case
    fs::path home;  // root/home, also HOME

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file, creating parents.
void write_text(const fs::path& path, const std::string& text);
std::string read_text(const fs::path& path);

// The engine binary for the cases that run the real engine ($LANTERNA_TEST_ENGINE), or none.
std::optional<std::string> test_engine_path();
inline constexpr const char* kNoTestEngine =
    "LANTERNA_TEST_ENGINE is not set; run scripts/install-test-engine.sh and set it to the path it prints";

// In a fixture's SetUp: binds the engine's path to `var`, or skips the case (with why) when there is none.
#define LANTERNA_REQUIRE_TEST_ENGINE(var)                                      \
    do {                                                                       \
        auto test_engine_ = ::lanterna::testing::test_engine_path();           \
        if (!test_engine_) GTEST_SKIP() << ::lanterna::testing::kNoTestEngine; \
        (var) = *test_engine_;                                                 \
    } while (0)

// Runs a shell command line and returns its exit status.
int run_shell(const std::string& command);

}  // namespace lanterna::testing
