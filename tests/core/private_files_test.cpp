// Owner-only folders and appended files: what is made is 0700 / 0600, a wider file is narrowed, and folders that
// were there before keep their own mode (a home folder must never be narrowed by a log written below it).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/files.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

class PrivateFilesTest : public testing::TempEnvTest {};

unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

TEST_F(PrivateFilesTest, MadeFoldersAndFilesAreOwnerOnlyAndOlderFoldersKeepTheirMode) {
    auto shared = root / "shared";
    std::filesystem::create_directories(shared);
    ::chmod(shared.c_str(), 0755);

    auto log = shared / "a" / "b" / "run.log";
    ASSERT_TRUE(append_private_file(log, "one\n"));
    ASSERT_TRUE(append_private_file(log, "two\n"));
    EXPECT_EQ(testing::read_text(log), "one\ntwo\n");
    EXPECT_EQ(mode_of(log), 0600u);
    EXPECT_EQ(mode_of(shared / "a"), 0700u);
    EXPECT_EQ(mode_of(shared / "a" / "b"), 0700u);
    EXPECT_EQ(mode_of(shared), 0755u) << "a folder that was there is left alone";

    auto wide = shared / "wide.jsonl";
    testing::write_text(wide, "old\n");
    ::chmod(wide.c_str(), 0644);
    ASSERT_TRUE(append_private_file(wide, "new\n"));
    EXPECT_EQ(mode_of(wide), 0600u) << "an older, wider file is narrowed";
    EXPECT_EQ(testing::read_text(wide), "old\nnew\n");

    // create_private_dirs narrows the folder it is given (ours), never the ones above it.
    auto runs = shared / "runs";
    std::filesystem::create_directories(runs);
    ::chmod(runs.c_str(), 0755);
    ASSERT_TRUE(create_private_dirs(runs));
    EXPECT_EQ(mode_of(runs), 0700u);
    EXPECT_EQ(mode_of(shared), 0755u);

    testing::write_text(root / "file", "x");
    EXPECT_FALSE(append_private_file(root / "file" / "below.log", "x")) << "a file where a folder should be";
}

}  // namespace
}  // namespace lanterna
