/*
 * Tests skill discovery and management against real folders: the order of skill roots, listing,
 * reading, writing, uninstalling, importing, and installing from a template or a bundle. SetUp
 * makes a repository marked by a .git folder, with the project two levels below it, and home comes
 * from TempEnvTest, so every searched root lies inside the temporary tree. Listing and reading
 * take the first root that holds a skill, uninstall removes it from every root, and writes refuse
 * to follow links out of the skill or project folder.
 */
#include <gtest/gtest.h>

#include "content/skill_commands.h"
#include "content/skill_roots.h"
#include "support/temp_env.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

class Skills : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        repo = root / "repo";
        project = repo / "apps" / "web";
        fs::create_directories(project);
        // The .git folder marks the top of the repository, where the upward search for
        // project-level roots stops.
        fs::create_directories(repo / ".git");
    }

    // Writes name/SKILL.md under a root, which makes name a skill folder.
    static void skill(const fs::path& root_dir, const std::string& name, const std::string& text = "Does things.\n") {
        write_text(root_dir / name / "SKILL.md", text);
    }

    std::vector<std::string> listed_names() {
        auto list = list_local_skills(project.string());
        EXPECT_TRUE(list.ok()) << list.error();
        std::vector<std::string> names;
        // Each entry reads as name@path relative to the temporary root, so expectations do not
        // depend on where that root lives.
        for (const auto& r : *list) names.push_back(r.name + "@" + fs::relative(r.path, root).string());
        return names;
    }

    fs::path repo, project;
};

TEST_F(Skills, RootsInSearchOrder) {
    fs::create_directories(project / ".opencode" / "skills");
    fs::create_directories(project / ".opencode" / "skill");  // shadowed by "skills": never both
    fs::create_directories(project / ".agents" / "skills");
    fs::create_directories(repo / "apps" / ".claude" / "skills");
    fs::create_directories(repo / ".opencode" / "skill");   // the older name counts when it is the only one
    fs::create_directories(root / ".opencode" / "skills");  // above the repository: not searched
    fs::create_directories(home / ".agents" / "skills");
    fs::create_directories(home / ".config" / "opencode" / "skills");
    fs::create_directories(home / "Library" / "Application Support" / "opencode" / "skills");
    fs::create_directories(home / ".claude" / "skills");

    // Outer spaces and a trailing slash in the project folder are tolerated.
    auto roots = skill_roots("  " + project.string() + "/  ");
    ASSERT_TRUE(roots.ok()) << roots.error();
    std::vector<std::string> relative;
    for (const auto& r : *roots) relative.push_back(fs::relative(r, root).string());
    // Roots come from the project folder first, then each parent up to the repository, then the
    // home roots in a fixed order. Folders not created here, such as repo/.claude/skills, do not
    // appear, and nothing above the repository is reached.
    EXPECT_EQ(relative, (std::vector<std::string>{
                            "repo/apps/web/.opencode/skills",
                            "repo/apps/web/.agents/skills",
                            "repo/apps/.claude/skills",
                            "repo/.opencode/skill",
                            "home/.config/opencode/skills",
                            "home/Library/Application Support/opencode/skills",
                            "home/.claude/skills",
                            "home/.agents/skills",
                        }));
    EXPECT_EQ(skill_roots(" ").error(), "projectDir is required");
}

TEST_F(Skills, ListingFirstRootWinsAndRecordsAreSorted) {
    auto project_skills = project / ".opencode" / "skills";
    auto repo_skills = repo / ".claude" / "skills";
    auto home_skills = home / ".config" / "opencode" / "skills";
    // shared exists under both the project root and the home root; the project copy is the one
    // listed.
    skill(project_skills, "zeta", "---\nwhen: 'zeta time'\n---\n# Zeta\nThe `zeta` skill.\n");
    skill(project_skills, "shared", "Project copy.\n");
    skill(repo_skills, "alpha", "## When to use\n- 1. Always\n");
    skill(home_skills, "shared", "Home copy.\n");
    // A SKILL.md that is not valid UTF-8 still lists the skill, with a null description and
    // trigger.
    skill(home_skills, "beta", "\xFF not text");
    // A folder without SKILL.md, a loose file, and a skill nested one folder deeper are all left
    // out of the listing.
    fs::create_directories(home_skills / "empty-folder");
    write_text(home_skills / "loose-file.md", "x");
    write_text(home_skills / "group" / "inner" / "SKILL.md", "grouped skills are not listed");

    auto list = list_local_skills(project.string());
    ASSERT_TRUE(list.ok()) << list.error();
    Json json = Json::array();
    for (const auto& r : *list) json.push_back(skill_record_json(r));
    // Records are sorted by name, not by root; alpha's description keeps the bullet marker, while
    // its trigger drops it.
    Json expected = Json::array({
        {{"name", "alpha"},
         {"path", (repo_skills / "alpha").string()},
         {"description", "- 1. Always"},
         {"trigger", "Always"}},
        {{"name", "beta"}, {"path", (home_skills / "beta").string()}, {"description", nullptr}, {"trigger", nullptr}},
        {{"name", "shared"},
         {"path", (project_skills / "shared").string()},
         {"description", "Project copy."},
         {"trigger", nullptr}},
        {{"name", "zeta"},
         {"path", (project_skills / "zeta").string()},
         {"description", "The zeta skill."},
         {"trigger", "zeta time"}},
    });
    EXPECT_EQ(json, expected) << json.dump(2);
}

TEST_F(Skills, ListingSkipsAFifoNamedSkillMd) {
    auto dir = project / ".opencode" / "skills" / "pipe";
    fs::create_directories(dir);
    // A named pipe called SKILL.md is skipped instead of read, and the real skill beside it is
    // still listed.
    ASSERT_EQ(run_shell("mkfifo '" + (dir / "SKILL.md").string() + "'"), 0);
    skill(project / ".opencode" / "skills", "real");
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"real@repo/apps/web/.opencode/skills/real"}));
}

TEST_F(Skills, ReadWriteUninstallAcrossRoots) {
    auto project_skills = project / ".opencode" / "skills";
    auto home_skills = home / ".claude" / "skills";
    skill(project_skills, "dup", "project");
    skill(home_skills, "dup", "home");
    // A third dup sits inside a group folder, one level below a root.
    skill(home_skills / "group", "dup", "grouped");
    skill(home_skills / "group", "only-grouped", "in a group");

    // The name is trimmed, and the project root wins over the home copy.
    auto read = read_local_skill(project.string(), " dup ");
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(skill_file_json(*read),
              Json({{"path", (project_skills / "dup" / "SKILL.md").string()}, {"content", "project"}}));
    // Reading, unlike listing, finds a skill inside a group folder.
    auto grouped = read_local_skill(project.string(), "only-grouped");
    ASSERT_TRUE(grouped.ok()) << grouped.error();
    EXPECT_EQ(grouped->content, "in a group");
    EXPECT_EQ(read_local_skill(project.string(), "nope").error(), "Skill not found");
    // The name is validated before any lookup.
    EXPECT_EQ(read_local_skill(project.string(), "Bad_Name").error(), "skill name must be kebab-case");

    // The write goes to the first root holding the skill and adds a final newline when the text
    // lacks one.
    auto saved = write_local_skill(project.string(), "dup", "no newline");
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(exec_result_json(*saved),
              Json({{"ok", true}, {"status", 0}, {"stdout", "Saved skill dup"}, {"stderr", ""}}));
    EXPECT_EQ(read_text(project_skills / "dup" / "SKILL.md"), "no newline\n");
    // Text that already ends in a newline is written unchanged, and the home copy keeps its own
    // text.
    ASSERT_TRUE(write_local_skill(project.string(), "dup", "has one\n").ok());
    EXPECT_EQ(read_text(project_skills / "dup" / "SKILL.md"), "has one\n");
    EXPECT_EQ(read_text(home_skills / "dup" / "SKILL.md"), "home");
    // A missing skill is reported as a failed exec result inside ok, not as an error.
    auto missing = write_local_skill(project.string(), "nope", "x");
    ASSERT_TRUE(missing.ok());
    EXPECT_EQ(exec_result_json(*missing),
              Json({{"ok", false}, {"status", 1}, {"stdout", ""}, {"stderr", "Skill not found"}}));

    // Uninstall removes every copy under the name, including the grouped one, and leaves other
    // skills in the group alone.
    auto removed = uninstall_skill(project.string(), "dup");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_EQ(removed->stdout_text, "Removed skill dup");
    EXPECT_FALSE(fs::exists(project_skills / "dup"));
    EXPECT_FALSE(fs::exists(home_skills / "dup"));
    EXPECT_FALSE(fs::exists(home_skills / "group" / "dup"));
    EXPECT_TRUE(fs::exists(home_skills / "group" / "only-grouped"));
    // Once every copy is gone, a second uninstall reports not found as a failed result.
    auto again = uninstall_skill(project.string(), "dup");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(exec_result_json(*again), Json({{"ok", false},
                                              {"status", 1},
                                              {"stdout", ""},
                                              {"stderr", "Skill not found in .opencode/skills or .claude/skills"}}));
    // A blank project folder is an error, not a not-found result.
    EXPECT_EQ(uninstall_skill(" ", "dup").error(), "projectDir is required");
}

TEST_F(Skills, WriteDoesNotFollowALinkOutOfTheSkillFolder) {
    auto victim = root / "outside.txt";
    write_text(victim, "precious");
    auto dir = project / ".opencode" / "skills" / "trap";
    fs::create_directories(dir);
    // SKILL.md is a link to a file outside the skill folder, so writing through the link would
    // replace that file's text.
    fs::create_symlink(victim, dir / "SKILL.md");
    auto result = write_local_skill(project.string(), "trap", "overwritten");
    ASSERT_FALSE(result.ok());
    // The link is refused with its path in the message, and its target keeps its text.
    EXPECT_EQ(result.error(), "Failed to write " + (dir / "SKILL.md").string() + ": it links outside the skill folder");
    EXPECT_EQ(read_text(victim), "precious");

    // A skill folder that is itself a link (a shared skill checked out elsewhere) is written normally.
    auto shared = root / "shared" / "linked";
    write_text(shared / "SKILL.md", "old");
    // Here the skill folder itself is the link and the file inside it is a regular file, so the
    // write reaches the shared target.
    fs::create_symlink(shared, project / ".opencode" / "skills" / "linked");
    ASSERT_TRUE(write_local_skill(project.string(), "linked", "new").ok());
    EXPECT_EQ(read_text(shared / "SKILL.md"), "new\n");
}

TEST_F(Skills, ImportCopiesFoldersAndFilesButNotLinks) {
    auto source = root / "src" / "pdf-tools";
    write_text(source / "SKILL.md", "Pdf.\n");
    write_text(source / "scripts" / "run.sh", "#!/bin/sh\n");
    fs::permissions(source / "scripts" / "run.sh", fs::perms(0755));
    write_text(root / "secret.txt", "secret");
    fs::create_symlink(root / "secret.txt", source / "link-to-secret");
    // One file link and one folder link go into the source to show that neither is copied.
    fs::create_directory_symlink(root, source / "link-to-root");

    // A trailing slash is allowed, and the skill name comes from the last folder name, pdf-tools.
    auto imported = import_skill(project.string(), source.string() + "/", false);
    ASSERT_TRUE(imported.ok()) << imported.error();
    auto dest = project / ".opencode" / "skills" / "pdf-tools";
    EXPECT_EQ(exec_result_json(*imported),
              Json({{"ok", true}, {"status", 0}, {"stdout", "Imported skill to " + dest.string()}, {"stderr", ""}}));
    EXPECT_EQ(read_text(dest / "SKILL.md"), "Pdf.\n");
    // The executable bit on the script survives the copy.
    EXPECT_EQ(fs::status(dest / "scripts" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    // symlink_status is used so that even a dangling link left in the copy would be detected.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link-to-secret")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "link-to-root")));

    // Without overwrite, an existing destination is reported as a failed exec result.
    auto refused = import_skill(project.string(), source.string(), false);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(
        exec_result_json(*refused),
        Json({{"ok", false}, {"status", 1}, {"stdout", ""}, {"stderr", "Skill already exists at " + dest.string()}}));

    // With overwrite the destination is replaced as a whole, so a file that is not in the source
    // disappears.
    write_text(dest / "stale.txt", "old");
    ASSERT_TRUE(import_skill(project.string(), source.string(), true).ok());
    EXPECT_FALSE(fs::exists(dest / "stale.txt"));
    EXPECT_TRUE(fs::exists(dest / "SKILL.md"));

    EXPECT_EQ(import_skill("", source.string(), false).error(), "projectDir is required");
    EXPECT_EQ(import_skill(project.string(), "  ", false).error(), "sourceDir is required");
    // The ".." is not resolved, so no folder name can be inferred.
    EXPECT_EQ(import_skill(project.string(), "/tmp/..", false).error(), "Failed to infer skill name from directory");
    // A missing source is reported as not a directory, with its path in the message.
    EXPECT_EQ(import_skill(project.string(), (root / "absent").string(), false).error(),
              "Source is not a directory: " + (root / "absent").string());
}

TEST_F(Skills, ImportRefusesToOverwriteItsOwnSource) {
    auto dest = project / ".opencode" / "skills" / "self";
    write_text(dest / "SKILL.md", "keep me");
    // The source is already the destination; even with overwrite the import must fail instead of
    // deleting the folder it copies from.
    auto result = import_skill(project.string(), dest.string(), true);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(read_text(dest / "SKILL.md"), "keep me");
}

TEST_F(Skills, TemplateInstallScopesAndOverwrite) {
    // Only the exact scope "global" picks the home root: " global", with its leading space,
    // installs into the project, as an empty scope does further down. The body is written exactly,
    // with no newline added.
    auto installed = install_skill_template(project.string(), "notes", "Body", false, " global");
    ASSERT_TRUE(installed.ok()) << installed.error();
    auto target = project / ".opencode" / "skills" / "notes";
    EXPECT_EQ(installed->stdout_text, "Installed skill to " + target.string());
    EXPECT_EQ(read_text(target / "SKILL.md"), "Body");

    // A second install without overwrite is refused as a failed result, and the earlier body
    // stays.
    auto refused = install_skill_template(project.string(), "notes", "Other", false, "project");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->stderr_text, "Skill already exists at " + target.string());
    EXPECT_EQ(read_text(target / "SKILL.md"), "Body");
    // With overwrite the whole skill folder is replaced, so extra.md is gone afterwards.
    write_text(target / "extra.md", "x");
    ASSERT_TRUE(install_skill_template(project.string(), "notes", "Other", true, "project").ok());
    EXPECT_EQ(read_text(target / "SKILL.md"), "Other");
    EXPECT_FALSE(fs::exists(target / "extra.md"));

    // The global scope needs no project folder and writes under HOME/.config.
    auto global = install_skill_template("", "notes", "G", false, "global");
    ASSERT_TRUE(global.ok()) << global.error();
    EXPECT_EQ(read_text(home / ".config" / "opencode" / "skills" / "notes" / "SKILL.md"), "G");

    EXPECT_EQ(install_skill_template(project.string(), "Notes", "x", false, "project").error(),
              "skill name must be kebab-case");
    EXPECT_EQ(install_skill_template(" ", "notes", "x", false, "project").error(), "projectDir is required");
    // Without HOME the global scope cannot resolve its folder.
    set_env("HOME", std::nullopt);
    EXPECT_EQ(install_skill_template("", "notes", "x", false, "global").error(), "Home directory not found");
}

TEST_F(Skills, InstallMovesTheOlderFolderFirst) {
    // During an install, a skill in the older singular folder is moved into the plural one, and
    // the singular folder is removed.
    write_text(project / ".opencode" / "skill" / "old" / "SKILL.md", "old");
    ASSERT_TRUE(install_skill_template(project.string(), "fresh", "new", false, "").ok());
    EXPECT_FALSE(fs::exists(project / ".opencode" / "skill"));
    EXPECT_EQ(read_text(project / ".opencode" / "skills" / "old" / "SKILL.md"), "old");
    EXPECT_EQ(read_text(project / ".opencode" / "skills" / "fresh" / "SKILL.md"), "new");
}

TEST_F(Skills, InstallRefusesASkillsFolderLinkedOutOfTheProject) {
    auto elsewhere = root / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(project / ".opencode");
    // The skills folder is a link to a folder outside the project.
    fs::create_directory_symlink(elsewhere, project / ".opencode" / "skills");
    auto result = install_skill_template(project.string(), "x", "x", false, "project");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Refusing to write into " + (project / ".opencode" / "skills").string() +
                                  ": it links outside the project folder");
    // The refusal comes before any file is written, so the outside folder stays empty.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// One invalid-bundle case: a label, the files to install, and the expected error.
struct BundleCase {
    const char* name;
    std::vector<SkillBundleFile> files;
    const char* error;
};

TEST_F(Skills, BundleInstall) {
    auto target = project / ".opencode" / "skills" / "kit";
    std::vector<SkillBundleFile> files = {
        {"skill.md", "# Kit\n"}, {"docs\\guide.md", "guide"}, {" scripts//run.sh ", "echo"}};
    auto installed = install_skill_bundle(project.string(), "kit", files, false, "project");
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(
        exec_result_json(*installed),
        Json(
            {{"ok", true}, {"status", 0}, {"stdout", "Installed skill bundle to " + target.string()}, {"stderr", ""}}));
    // Written under the name the listing looks for, so what is reported installed can be read back.
    EXPECT_EQ(read_text(target / "SKILL.md"), "# Kit\n");
    EXPECT_FALSE(fs::exists(target / "skill.md"));
    auto read_back = read_local_skill(project.string(), "kit");
    ASSERT_TRUE(read_back.ok()) << read_back.error();
    EXPECT_EQ(read_back->content, "# Kit\n");
    EXPECT_EQ(read_text(target / "docs" / "guide.md"), "guide");
    EXPECT_EQ(read_text(target / "scripts" / "run.sh"), "echo");

    // Installing the same bundle again without overwrite is refused as a failed result.
    auto refused = install_skill_bundle(project.string(), "kit", files, false, "project");
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->stderr_text, "Skill already exists at " + target.string());

    // Each case installs as "other" with overwrite on, so only the bad input can cause the
    // failure, and the skill folder must not exist afterwards. A nested docs/SKILL.md does not
    // count as the required top-level SKILL.md.
    const BundleCase bad[] = {
        {"no files", {}, "skill files are required"},
        {"absolute path", {{"SKILL.md", "x"}, {"/etc/cron.d/evil", "x"}}, "skill file path must be relative"},
        {"traversal", {{"SKILL.md", "x"}, {"a/../../../evil", "x"}}, "skill file path traversal is not allowed"},
        {"backslash traversal", {{"SKILL.md", "x"}, {"..\\evil", "x"}}, "skill file path traversal is not allowed"},
        {"empty path", {{"SKILL.md", "x"}, {"  ", "x"}}, "skill file path is required"},
        {"SKILL.md only nested", {{"docs/SKILL.md", "x"}}, "skill bundle must include SKILL.md"},
    };
    for (const auto& c : bad) {
        auto result = install_skill_bundle(project.string(), "other", c.files, true, "project");
        ASSERT_FALSE(result.ok()) << c.name;
        EXPECT_EQ(result.error(), c.error) << c.name;
        EXPECT_FALSE(fs::exists(project / ".opencode" / "skills" / "other")) << c.name;
    }
    // The traversal cases pointed out of the project, and no file appeared there.
    EXPECT_FALSE(fs::exists(root / "evil"));
    // Nothing at all is created before the paths are checked.
    auto untouched = root / "untouched";
    fs::create_directories(untouched);
    // Only a bad path is given; the untouched folder checks that no folder was made before
    // validation failed.
    EXPECT_FALSE(install_skill_bundle(untouched.string(), "k", {{"../x", "x"}}, false, "project").ok());
    EXPECT_TRUE(fs::is_empty(untouched));
}

TEST(SkillSearch, BundleFileDecoding) {
    // These messages match the tail of the dispatch errors seen in the invoke tests, after the
    // argument and command names.
    EXPECT_EQ(skill_bundle_file_from_json(Json::parse(R"({"path":"a"})")).error(), "missing field `content`");
    EXPECT_EQ(skill_bundle_file_from_json(Json::parse(R"({"path":1,"content":"x"})")).error(),
              "invalid type: integer `1`, expected a string");
}

}  // namespace
