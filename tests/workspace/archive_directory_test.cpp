// The central-directory scan that sees entry names as stored: archives from the zip tool (with a comment, with
// data in front), and truncated or damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_env.h"
#include "workspace/archive_directory.h"
#include "workspace/archive_unpack.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::run_shell;
using testing::write_text;

class ArchiveDirectoryTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        fs::path tree = root / "tree";
        write_text(tree / "opencode.json", "{}");
        write_text(tree / ".opencode/skills/a/SKILL.md", "a");
        zip = root / "tool.zip";
        ASSERT_EQ(run_shell("cd '" + tree.string() + "' && zip -q -D '" + zip.string() +
                            "' opencode.json .opencode/skills/a/SKILL.md"),
                  0);
    }
    fs::path zip;
};

TEST_F(ArchiveDirectoryTest, NamesInDirectoryOrder) {
    const std::vector<std::string> expected = {"opencode.json", ".opencode/skills/a/SKILL.md"};
    auto plain = read_zip_entry_names(zip);
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, expected);

    // An archive comment sits after the end record.
    ASSERT_EQ(run_shell("echo 'a comment' | zip -q -z '" + zip.string() + "'"), 0);
    auto commented = read_zip_entry_names(zip);
    ASSERT_TRUE(commented.ok()) << commented.error();
    EXPECT_EQ(*commented, expected);
    auto unpacked = unpack_config_archive(zip.string(), (root / "out").string());
    EXPECT_TRUE(unpacked.ok()) << unpacked.error();
}

TEST_F(ArchiveDirectoryTest, DamagedFilesFailAsArchiveReadErrors) {
    std::string bytes = read_text(zip);
    struct Case {
        const char* label;
        std::string bytes;
        std::string scan_error;
    } cases[] = {
        {"no end record", bytes.substr(0, bytes.size() - 22), "end of central directory not found"},
        {"empty file", "", "end of central directory not found"},
        {"directory cut short", bytes.substr(0, 40) + bytes.substr(bytes.size() - 22), "truncated central directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::path broken = root / "broken.zip";
        write_text(broken, c.bytes);
        auto names = read_zip_entry_names(broken);
        EXPECT_EQ(names.ok() ? std::string("<ok>") : names.error(), c.scan_error);
        fs::path target = root / "target";
        fs::remove_all(target);
        auto result = unpack_config_archive(broken.string(), target.string());
        EXPECT_EQ(result.ok() ? std::string("<ok>") : result.error(), "Failed to read archive: " + c.scan_error);
    }
    EXPECT_EQ(parse_central_directory(std::string(60, 'x'), 1).error(), "bad central directory entry");
}

}  // namespace
}  // namespace lanterna
