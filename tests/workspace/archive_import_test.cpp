// Unpacking configuration archives: real ZIP files from the zip tool and from hand-built bytes (bzip2,
// Zstandard, unsafe names), the target-folder checks, and writes that must not follow links.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_env.h"
#include "workspace/archive_extract.h"
#include "workspace/archive_unpack.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;

using testing::read_text;
using testing::run_shell;
using testing::write_text;

std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, unsigned v) {
    out += char(v & 0xFF);
    out += char((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += char((v >> (8 * i)) & 0xFF);
}

// A Zstandard frame, made with the archive library's raw writer.
std::string zstd_frame(const std::string& data) {
    struct archive* a = archive_write_new();
    archive_write_set_format_raw(a);
    EXPECT_EQ(archive_write_add_filter_zstd(a), ARCHIVE_OK) << archive_error_string(a);
    archive_write_set_bytes_in_last_block(a, 1);
    std::vector<char> buffer(data.size() + 4096);
    size_t used = 0;
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_write_close(a);
    archive_write_free(a);
    archive_entry_free(e);
    return std::string(buffer.data(), used);
}

struct RawEntry {
    std::string name;
    std::string data;
    unsigned method = 0;  // 0 stored, 93 Zstandard, anything else as given
    unsigned flags = 0;   // bit 0: encrypted
};

// A ZIP file built byte by byte, so names and methods can be anything the format can carry.
std::string build_zip(const std::vector<RawEntry>& entries) {
    std::string out, directory;
    for (const auto& e : entries) {
        std::string stored = e.method == 93 ? zstd_frame(e.data) : e.data;
        std::uint32_t crc = crc32_of(e.data);
        std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 63);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, crc);
        put32(out, static_cast<std::uint32_t>(stored.size()));
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put16(out, static_cast<unsigned>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += stored;

        put32(directory, 0x02014b50);
        put16(directory, 0x031E);
        put16(directory, 63);
        put16(directory, e.flags);
        put16(directory, e.method);
        put16(directory, 0);
        put16(directory, 0x21);
        put32(directory, crc);
        put32(directory, static_cast<std::uint32_t>(stored.size()));
        put32(directory, static_cast<std::uint32_t>(e.data.size()));
        put16(directory, static_cast<unsigned>(e.name.size()));
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, 0100644u << 16);
        put32(directory, offset);
        directory += e.name;
    }
    std::uint32_t directory_offset = static_cast<std::uint32_t>(out.size());
    out += directory;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<unsigned>(entries.size()));
    put16(out, static_cast<unsigned>(entries.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, directory_offset);
    put16(out, 0);
    return out;
}

// Compression method of every central-directory entry of a file.
std::vector<unsigned> central_methods(const std::string& zip) {
    std::vector<unsigned> methods;
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (zip.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) continue;
        methods.push_back(static_cast<unsigned char>(zip[at + 10]) | static_cast<unsigned char>(zip[at + 11]) << 8);
    }
    return methods;
}

std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(it->path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

class ArchiveUnpackTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        place = root / "place";  // the target's parent: nothing but the target may appear here
        target = place / "target";
        fs::create_directories(place);
        fs::create_directories(root / "archives");
    }
    fs::path archive(const std::string& name, const std::string& bytes) {
        fs::path path = root / "archives" / name;
        write_text(path, bytes);
        return path;
    }
    void expect_nothing_outside_target() {
        auto listing = folder_listing(place);
        for (const auto& name : listing) EXPECT_TRUE(name == "target" || name.rfind("target/", 0) == 0) << name;
    }
    fs::path place, target;
};

struct UnpackCase {
    const char* label;
    std::vector<RawEntry> entries;
    const char* error;                     // "" when the unpack succeeds
    std::vector<std::string> files_after;  // every path below the target afterwards, sorted
    std::string a_md = "";                 // content of .opencode/a.md when it should be checked
};

TEST_F(ArchiveUnpackTest, EntrySelectionAndPathSafety) {
    const std::vector<UnpackCase> cases = {
        {"parent reference fails after earlier entries were unpacked",
         {{".opencode/a.md", "A"}, {"../evil", "x"}},
         "Archive contains an unsafe path",
         {".opencode", ".opencode/a.md"}},
        {"absolute path fails although it would be skipped",
         {{".opencode/a.md", "A"}, {"/etc/x", "x"}},
         "Archive contains an unsafe path",
         {".opencode", ".opencode/a.md"}},
        {"parent reference inside the config folder",
         {{".opencode/../../x", "x"}},
         "Archive contains an unsafe path",
         {}},
        {"NUL in a name fails before anything is written",
         {{".opencode/a.md", "A"}, {std::string(".opencode/b\0/../../../x", 23), "x"}},
         "Archive contains an unsafe path",
         {}},
        {"dot-slash, other folders, manifest and secrets are skipped",
         {{"./.opencode/x", "x"},
          {"docs/readme.md", "r"},
          {"manifest.json", "{}"},
          {".opencode/.env", "SECRET=1"},
          {".opencode/keys/Server.PEM", "pem"},
          {".opencode/.envrc", "ok"}},
         "",
         {".opencode", ".opencode/.envrc"}},
        {"a directory entry creates a folder",
         {{".opencode/skills/a/", ""}},
         "",
         {".opencode", ".opencode/skills", ".opencode/skills/a"}},
        {"current-directory components are allowed", {{".opencode/./x.md", "x"}}, "", {".opencode", ".opencode/x.md"}},
        {"only opencode.json is unpacked, then the config folder is missing",
         {{"opencode.json", "{}"}},
         "Archive is missing .opencode config",
         {"opencode.json"}},
        {"a later entry with the same name wins",
         {{".opencode/a.md", "first"}, {".opencode/a.md", "second"}},
         "",
         {".opencode", ".opencode/a.md"},
         "second"},
        {"an empty archive has no config folder", {}, "Archive is missing .opencode config", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(target);
        auto path = archive("case.zip", build_zip(c.entries));
        auto result = unpack_config_archive(path.string(), target.string());
        if (*c.error) {
            EXPECT_EQ(result.ok() ? std::string("<ok>") : result.error(), c.error);
        } else {
            EXPECT_TRUE(result.ok()) << result.error();
        }
        EXPECT_EQ(folder_listing(target), c.files_after);
        if (!c.a_md.empty()) {
            EXPECT_EQ(read_text(target / ".opencode/a.md"), c.a_md);
        }
        expect_nothing_outside_target();
    }
}

TEST_F(ArchiveUnpackTest, ReadsFilesWrittenByTheZipTool) {
    fs::path source = root / "source";
    write_text(source / "opencode.json", "{\"model\":\"x\"}\n");
    write_text(source / ".opencode/skills/a/SKILL.md", "# Skill A\n" + std::string(2000, 'a'));
    write_text(source / ".opencode/command/b.md", "b");
    fs::path zip = root / "archives/tool.zip";
    ASSERT_EQ(run_shell("cd '" + source.string() + "' && zip -q -r '" + zip.string() + "' opencode.json .opencode"), 0);

    auto result = unpack_config_archive(zip.string(), target.string());
    ASSERT_TRUE(result.ok()) << result.error();
    for (const char* name : {"opencode.json", ".opencode/skills/a/SKILL.md", ".opencode/command/b.md"})
        EXPECT_EQ(read_text(target / name), read_text(source / name)) << name;
}

TEST_F(ArchiveUnpackTest, ReadsBzip2AndZstandardEntries) {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i % 7) + " of a compressible skill file\n";
    fs::path source = root / "source";
    write_text(source / ".opencode/skills/big/SKILL.md", text);
    fs::path bzip = root / "archives/bzip2.zip";
    ASSERT_EQ(run_shell("cd '" + source.string() + "' && zip -q -r -Z bzip2 '" + bzip.string() + "' .opencode"), 0);
    ASSERT_EQ(central_methods(read_text(bzip)).back(), 12u) << "the fixture must really hold a bzip2 entry";

    auto zstd =
        archive("zstd.zip", build_zip({{".opencode/skills/z/SKILL.md", text, 93}, {"opencode.json", "{}", 93}}));
    ASSERT_EQ(central_methods(read_text(zstd)), (std::vector<unsigned>{93, 93}));

    ASSERT_TRUE(unpack_config_archive(bzip.string(), target.string()).ok());
    EXPECT_EQ(read_text(target / ".opencode/skills/big/SKILL.md"), text);

    fs::path second = place / "second";
    auto result = unpack_config_archive(zstd.string(), second.string());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_text(second / ".opencode/skills/z/SKILL.md"), text);
    EXPECT_EQ(read_text(second / "opencode.json"), "{}");
}

TEST_F(ArchiveUnpackTest, UnsupportedOrEncryptedEntriesFailWithTheReadersWords) {
    // Method 19 (IBM LZ77) is not one the importer reads; flag bit 0 marks an encrypted entry.
    auto unknown = archive("unknown.zip", build_zip({{".opencode/a.md", "abc", 19}}));
    auto result = unpack_config_archive(unknown.string(), target.string());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("compression"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(target / ".opencode/a.md"));

    fs::path second = place / "second";
    auto encrypted = archive("encrypted.zip", build_zip({{".opencode/a.md", "abc", 0, 1}}));
    result = unpack_config_archive(encrypted.string(), second.string());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find("ncrypt"), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(second / ".opencode/a.md"));
}

TEST_F(ArchiveUnpackTest, TargetAndArchiveChecks) {
    auto good = archive("good.zip", build_zip({{".opencode/a.md", "A"}}));
    auto not_zip = archive("notzip.zip", "this is not an archive at all, just some text");

    write_text(place / "hidden/.keep", "");
    write_text(place / "a-file", "x");
    struct Case {
        const char* label;
        fs::path archive;
        fs::path target;
        std::string error;
    } cases[] = {
        {"a folder holding only a hidden file", good, place / "hidden", "Target folder must be empty"},
        {"a target that is a file", good, place / "a-file",
         "Failed to read " + (place / "a-file").string() + ": Not a directory (os error 20)"},
        {"a missing archive", root / "archives/none.zip", place / "t1",
         "Failed to open " + (root / "archives/none.zip").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = unpack_config_archive(c.archive.string(), c.target.string());
        EXPECT_EQ(result.ok() ? std::string("<ok>") : result.error(), c.error);
    }
    auto result = unpack_config_archive(not_zip.string(), (place / "t2").string());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().rfind("Failed to read archive: ", 0), 0u) << result.error();

    fs::path fresh = place / "new/nested/folder";
    ASSERT_TRUE(unpack_config_archive(good.string(), fresh.string()).ok());
    EXPECT_EQ(read_text(fresh / ".opencode/a.md"), "A");
}

TEST_F(ArchiveUnpackTest, NeverWritesThroughALinkInsideTheTarget) {
    fs::path outside = root / "outside";
    fs::create_directories(outside);
    write_text(outside / "victim.json", "original");
    fs::create_directories(target);
    fs::create_directory_symlink(outside, target / ".opencode");
    fs::create_symlink(outside / "victim.json", target / "opencode.json");

    auto extract = ExtractTarget::open(target);
    ASSERT_TRUE(extract.ok()) << extract.error();
    std::string link_dir = (target / ".opencode").string();
    std::string link_file = (target / "opencode.json").string();
    struct Case {
        const char* label;
        Status result;
        std::string error;
    } cases[] = {
        {"a file below a linked folder", extract->write_file(".opencode/x.md", "x"),
         "Failed to create " + link_dir + ": " + link_dir + " is a symbolic link"},
        {"a folder entry below a linked folder", extract->create_folder(".opencode/skills/"),
         "Failed to create " + (target / ".opencode/skills/").string() + ": " + link_dir + " is a symbolic link"},
        {"a linked file", extract->write_file("opencode.json", "evil"),
         "Failed to write " + link_file + ": " + link_file + " is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.result.ok() ? std::string("<ok>") : c.result.error(), c.error);
    }
    EXPECT_EQ(read_text(outside / "victim.json"), "original");
    EXPECT_EQ(folder_listing(outside), std::vector<std::string>{"victim.json"});
}

}  // namespace
}  // namespace lanterna
