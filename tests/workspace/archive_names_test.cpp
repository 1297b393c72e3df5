// Which archive entry names are secrets, which are unsafe, and what each kind of entry becomes on import.
#include <gtest/gtest.h>

#include <string>

#include "workspace/archive_names.h"

namespace lanterna {
namespace {

TEST(ArchiveNames, SecretFileNames) {
    struct Row {
        std::string path;
        bool secret;
    } rows[] = {
        {".env", true},
        {".opencode/.env", true},
        {".ENV.production", true},
        {".env.local", true},
        {"Server.PEM", true},
        {"a/b/id.key", true},
        {"cert.p12", true},
        {"cert.PFX", true},
        {"Credentials.YML", true},
        {"credentials.yaml", true},
        {".opencode/credentials.json", true},
        {".envrc", false},
        {"keys.txt", false},
        {"credentials.json.bak", false},
        {"pem", false},
        {".opencode/.env/", true},  // the folder's own name is what counts
        {"", false},
        {"a/..", false},
        {"bad\xff.pem", false},  // not valid UTF-8
    };
    for (const auto& row : rows) EXPECT_EQ(is_secret_file_name(row.path), row.secret) << row.path;
}

TEST(ArchiveNames, ImportEntryKinds) {
    using K = ImportEntryKind;
    struct Row {
        std::string name;
        K kind;
    } rows[] = {
        {"manifest.json", K::Manifest},
        {"opencode.json", K::File},
        {".opencode/skills/a/SKILL.md", K::File},
        {".opencode/skills/a/", K::Directory},
        {".opencode/./x", K::File},
        {"./.opencode/x", K::Skipped},
        {"docs/readme.md", K::Skipped},
        {"opencode.jsonc", K::Skipped},
        {".opencode/.env", K::Secret},
        {".opencode/id.pem", K::Secret},
        {"../evil", K::Unsafe},
        {"/etc/x", K::Unsafe},
        {".opencode/../../x", K::Unsafe},
        {".opencode/a/..", K::Unsafe},
        {"docs/../../x", K::Unsafe},  // checked although it would be skipped
        {std::string(".opencode/a\0b", 13), K::Unsafe},
        {".opencode/..hidden", K::File},
        {"./manifest.json", K::Skipped},
    };
    for (const auto& row : rows) EXPECT_EQ(classify_import_entry(row.name), row.kind) << row.name;
}

}  // namespace
}  // namespace lanterna
