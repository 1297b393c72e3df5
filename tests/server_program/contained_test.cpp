// Caller-named files stay inside their folder: the text rules, then the component-wise open that refuses every
// symbolic link (even one that stays inside), special files and folders; writes that never pass through a link and
// never leave a half-written file; listings that skip what cannot be opened.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "quillion-server/contained.h"
#include "support/temp_env.h"

namespace lanterna::testing {
namespace {

using server_program::clean_file_name;
using server_program::clean_relative_path;
using server_program::ContainedEntry;
using server_program::list_contained_files;
using server_program::ListLimits;
using server_program::open_contained_file;
using server_program::PathFault;
using server_program::read_contained_file;
using server_program::write_contained_file;
using server_program::write_new_contained_file;

// An accepted row must come back unchanged, byte for byte. A refused row must fail with an error
// containing the row's fragment.
TEST(CleanRelativePath, AcceptsPlainPathsAndRefusesEverythingElseWithASentence) {
    struct Case {
        std::string text;
        std::string error;  // "" when accepted
    };
    // 255 bytes is the longest part accepted. One more byte ("long_name + n") trips the per-part
    // limit.
    const std::string long_name(255, 'n');
    std::string long_path = "q/";  // 2 + 15 * 256 + 254 = 4096 bytes
    for (int i = 0; i < 15; ++i) long_path += long_name + "/";
    // The last part is 254 bytes, so appending one "p" makes it 255, still legal as a part. That
    // leaves only the 4096-byte total rule to refuse "long_path + p".
    long_path += std::string(254, 'p');
    // "a..b/..." is accepted because only parts that are exactly "." or ".." are refused. A
    // trailing slash counts as an empty last part. "\x7f" is caught as a control character, not as
    // bad UTF-8.
    const Case cases[] = {
        {"a.txt", ""},
        {"docs/report.pdf", ""},
        {".hidden/.env", ""},
        {"报告 2026.pdf", ""},
        {"a..b/...", ""},
        {long_name, ""},
        {long_path, ""},
        {"", "the path is empty"},
        {"/etc/passwd", "must be relative"},
        {"a/../b", ". or .. parts"},
        {"..", ". or .. parts"},
        {"./a", ". or .. parts"},
        {"a//b", "empty part"},
        {"a/", "empty part"},
        {std::string("a\0b", 3), "NUL"},
        {"a\\b", "backslash"},
        {"a\nb", "control character"},
        {"a\x7f", "control character"},
        {"\xff\xfe.txt", "not valid UTF-8"},
        {"\xc0\xaf", "not valid UTF-8"},      // an over-long "/"
        {"\xed\xa0\x80", "not valid UTF-8"},  // a lone surrogate
        {"caf\xc3", "not valid UTF-8"},       // cut short
        {long_name + "n", "longer than 255 bytes"},
        {long_path + "p", "longer than 4096 bytes"},
    };
    for (const auto& c : cases) {
        auto clean = clean_relative_path(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(clean.ok()) << c.text << ": " << clean.error();
            EXPECT_EQ(*clean, c.text);
        } else {
            ASSERT_FALSE(clean.ok()) << c.text;
            EXPECT_NE(clean.error().find(c.error), std::string::npos) << c.text << ": " << clean.error();
        }
    }
    // clean_file_name takes a single name: any slash is refused, and "." and ".." are still
    // refused on their own.
    EXPECT_TRUE(clean_file_name("report.pdf").ok());
    EXPECT_EQ(clean_file_name("a/b").error(), "the name may not contain /");
    EXPECT_EQ(clean_file_name("..").error(), "the name may not have . or .. parts");
}

// box holds two regular files, two symbolic links that lead outside it ("leak" to a file, "hop" to
// a folder), two that stay inside ("alias", "subalias") and a named pipe. outside/secret.txt sits
// beside box as the target that must never be read or changed.
class ContainedFiles : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        box = root / "box";
        write_text(box / "ok.txt", "inside");
        write_text(box / "sub/deep.txt", "deep");
        write_text(root / "outside/secret.txt", "secret");
        fs::create_symlink(root / "outside/secret.txt", box / "leak");
        fs::create_symlink(root / "outside", box / "hop");
        fs::create_symlink("ok.txt", box / "alias");
        fs::create_symlink("sub", box / "subalias");
        // mkfifo makes the special, non-regular file that the open must refuse as "not a file".
        ASSERT_EQ(::mkfifo((box / "pipe").c_str(), 0600), 0);
    }
    fs::path box;
};

// Rows with no fault must read their exact content and also open through open_contained_file.
// Every other row must fail with the listed PathFault and an error naming the offending part.
TEST_F(ContainedFiles, OpensOnlyRegularFilesReachedWithoutLinks) {
    struct Case {
        std::string path;
        std::optional<PathFault> fault;  // none: opens and reads `content`
        std::string text;                // the content, or a part of the error
    };
    // The error names the first bad part of the path: "hop/secret.txt" blames "hop",
    // "nowhere/x.txt" blames "nowhere", and "ok.txt/x" blames "ok.txt" for not being a folder.
    const Case cases[] = {
        {"ok.txt", std::nullopt, "inside"},
        {"sub/deep.txt", std::nullopt, "deep"},
        {"leak", PathFault::invalid, "\"leak\" is a symbolic link"},
        {"hop/secret.txt", PathFault::invalid, "\"hop\" is a symbolic link"},
        {"alias", PathFault::invalid, "symbolic link"},  // inside, still refused
        {"subalias/deep.txt", PathFault::invalid, "symbolic link"},
        {"pipe", PathFault::invalid, "\"pipe\" is not a file"},
        {"sub", PathFault::invalid, "\"sub\" is a folder"},
        {"ok.txt/x", PathFault::invalid, "\"ok.txt\" is not a folder"},
        {"missing.txt", PathFault::missing, "\"missing.txt\" does not exist"},
        {"nowhere/x.txt", PathFault::missing, "\"nowhere\" does not exist"},
        {"../outside/secret.txt", PathFault::invalid, ". or .."},
    };
    for (const auto& c : cases) {
        PathFault fault{};
        auto read = read_contained_file(box, c.path, 1024, fault);
        if (!c.fault) {
            ASSERT_TRUE(read.ok()) << c.path << ": " << read.error();
            EXPECT_EQ(*read, c.text) << c.path;
            EXPECT_TRUE(open_contained_file(box, c.path).ok()) << c.path;
            continue;
        }
        ASSERT_FALSE(read.ok()) << c.path;
        EXPECT_EQ(fault, *c.fault) << c.path << ": " << read.error();
        EXPECT_NE(read.error().find(c.text), std::string::npos) << c.path << ": " << read.error();
    }
    PathFault fault{};
    // The 3-byte limit is below ok.txt's 6 bytes ("inside"), so the read fails with too_large
    // instead of returning part of the file.
    auto big = read_contained_file(box, "ok.txt", 3, fault);
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(fault, PathFault::too_large);
    // The same fault variable is reused, so this call must set it again. A root folder that does
    // not exist reports missing, not invalid.
    auto missing_root = read_contained_file(root / "none", "ok.txt", 10, fault);
    ASSERT_FALSE(missing_root.ok());
    EXPECT_EQ(fault, PathFault::missing);
}

// Accepted rows must leave "written" in the file with exactly the permission bits 0640.
// "new/folder/file.txt" needs its folders created, and "ok.txt" shows that an existing file is
// replaced.
TEST_F(ContainedFiles, WritesAtomicallyInsideAndNeverThroughALink) {
    struct Case {
        std::string path;
        std::optional<PathFault> fault;
    };
    const Case cases[] = {
        {"new/folder/file.txt", std::nullopt},   {"ok.txt", std::nullopt},  // replaced
        {"hop/planted.txt", PathFault::invalid}, {"leak", PathFault::invalid},
        {"alias", PathFault::invalid},           {"sub", PathFault::invalid},
        {"ok.txt/x", PathFault::invalid},        {"a/../b", PathFault::invalid},
    };
    for (const auto& c : cases) {
        PathFault fault{};
        auto written = write_contained_file(box, c.path, "written", fs::perms(0640), fault);
        if (!c.fault) {
            ASSERT_TRUE(written.ok()) << c.path << ": " << written.error();
            EXPECT_EQ(read_text(box / c.path), "written");
            EXPECT_EQ(fs::status(box / c.path).permissions(), fs::perms(0640)) << c.path;
        } else {
            ASSERT_FALSE(written.ok()) << c.path;
            EXPECT_EQ(fault, *c.fault) << c.path << ": " << written.error();
        }
    }
    // After every row, nothing outside changed: the secret is intact, nothing was planted through
    // "hop", and "leak" is still a link rather than a file written over it.
    EXPECT_EQ(read_text(root / "outside/secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(root / "outside/planted.txt"));
    EXPECT_TRUE(fs::is_symlink(box / "leak"));
    // The walk covers the whole box, so no ".lanterna-partial-" temporary file may survive either
    // a finished or a refused write.
    for (const auto& entry : fs::recursive_directory_iterator(box))
        EXPECT_EQ(entry.path().filename().string().find(".lanterna-partial-"), std::string::npos) << entry.path();

    // This call passes no permissions or fault, and it still creates the missing root folders on
    // its own.
    ASSERT_TRUE(write_contained_file(root / "made/here", "x.txt", "x").ok()) << "the root is created";
    EXPECT_EQ(read_text(root / "made/here/x.txt"), "x");
}

// write_new_contained_file never replaces a file. On a taken name it puts " (n)" before the last
// extension and counts up, then returns the name it used. Each file's content is the path that was
// asked for, so it can be matched to its call.
TEST_F(ContainedFiles, NewFilesTakeTheNextFreeNumberedName) {
    struct Case {
        std::string path, expected;
    };
    // ".env" and "noext" get the suffix at the end, having no extension before it.
    // "archive.tar.gz" only splits at the last dot, giving "archive.tar (1).gz". The symbolic link
    // "leak" counts as taken, so the new file becomes "leak (1)" instead of being written through
    // the link.
    const Case cases[] = {
        {"ok.txt", "ok (1).txt"},
        {"ok.txt", "ok (2).txt"},
        {"fresh.txt", "fresh.txt"},
        {"sub/deep.txt", "sub/deep (1).txt"},
        {".env", ".env"},
        {".env", ".env (1)"},
        {"noext", "noext"},
        {"noext", "noext (1)"},
        {"leak", "leak (1)"},
        {"archive.tar.gz", "archive.tar.gz"},
        {"archive.tar.gz", "archive.tar (1).gz"},
    };
    for (const auto& c : cases) {
        PathFault fault{};
        auto written = write_new_contained_file(box, c.path, c.path, fs::perms(0644), fault);
        ASSERT_TRUE(written.ok()) << c.path << ": " << written.error();
        EXPECT_EQ(*written, c.expected);
        EXPECT_EQ(read_text(box / c.expected), c.path);
    }
    EXPECT_EQ(read_text(box / "ok.txt"), "inside") << "never replaced";
    EXPECT_EQ(read_text(root / "outside/secret.txt"), "secret");

    // A 255-byte name already fills the part limit, so no " (1)" variant fits and the call reports
    // exists instead of shortening the name.
    const std::string longest(255, 'l');
    write_text(box / longest, "first");
    PathFault fault{};
    auto full = write_new_contained_file(box, longest, "second", fs::perms(0644), fault);
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(fault, PathFault::exists) << full.error();
    auto through = write_new_contained_file(box, "hop/x.txt", "x", fs::perms(0644), fault);
    ASSERT_FALSE(through.ok());
    EXPECT_EQ(fault, PathFault::invalid);
    // The temporary-file prefix is reserved, so a new file may not take that name.
    auto reserved = write_new_contained_file(box, ".lanterna-partial-1", "x", fs::perms(0644), fault);
    EXPECT_FALSE(reserved.ok());
}

TEST_F(ContainedFiles, ListsRegularFilesWithoutFollowingLinks) {
    // A file five parts deep tests the depth limit. The leftover ".lanterna-partial-0123" must not
    // appear in any listing.
    write_text(box / "a/b/c/d/e.txt", "deep");
    write_text(box / ".lanterna-partial-0123", "half");
    auto paths_of = [](const std::vector<ContainedEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.path);
        std::sort(out.begin(), out.end());
        return out;
    };
    PathFault fault{};
    // An empty folder argument lists the whole box. Only regular files reached without links
    // appear: the links, the pipe and the partial file are all absent.
    auto all = list_contained_files(box, "", ListLimits{}, fault);
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(paths_of(*all), (std::vector<std::string>{"a/b/c/d/e.txt", "ok.txt", "sub/deep.txt"}));
    for (const auto& e : *all) {
        // bytes is the file size, and "inside" is 6 bytes.
        if (e.path == "ok.txt") {
            EXPECT_EQ(e.bytes, 6u);
        }
    }

    // With a depth of 2, "sub/deep.txt" (two parts) stays and "a/b/c/d/e.txt" (five parts) drops.
    // ListLimits{1, 32} caps the count at a single entry.
    auto shallow = list_contained_files(box, "", ListLimits{10000, 2}, fault);
    ASSERT_TRUE(shallow.ok());
    EXPECT_EQ(paths_of(*shallow), (std::vector<std::string>{"ok.txt", "sub/deep.txt"}));
    auto capped = list_contained_files(box, "", ListLimits{1, 32}, fault);
    ASSERT_TRUE(capped.ok());
    EXPECT_EQ(capped->size(), 1u);

    // Paths are given relative to the folder listed, so "sub" yields "deep.txt" and not
    // "sub/deep.txt".
    auto below = list_contained_files(box, "sub", ListLimits{}, fault);
    ASSERT_TRUE(below.ok());
    EXPECT_EQ(paths_of(*below), (std::vector<std::string>{"deep.txt"}));
    auto none = list_contained_files(box, "not/there", ListLimits{}, fault);
    ASSERT_TRUE(none.ok()) << "a missing folder lists as empty";
    EXPECT_TRUE(none->empty());
    // A folder reached through a link is refused as invalid rather than followed or listed as
    // empty.
    auto linked = list_contained_files(box, "hop", ListLimits{}, fault);
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(fault, PathFault::invalid);
}

}  // namespace
}  // namespace lanterna::testing
