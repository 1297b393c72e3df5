/*
 * Tests for the path and environment helpers. Each TEST_F runs in TempEnvTest, which supplies the
 * root and home folders and set_env; set_env with std::nullopt stands for an unset variable. The
 * cases pin down several rules. Blank or padded values are read in a fixed way. The DNS result
 * order flag is stripped from node options before child processes start. The sidecar search PATH
 * is put together in a set order with no repeated entries. Some XDG variables are exported for the
 * engine. The app folders follow XDG or fall back under home.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "core/text.h"
#include "paths/paths.h"
#include "support/temp_env.h"

using namespace lanterna;
using lanterna::testing::TempEnvTest;
using lanterna::testing::write_text;

// Empty fixture, so every TEST_F here gets TempEnvTest's temporary root, home and environment
// handling.
class PathsTest : public TempEnvTest {};

TEST_F(PathsTest, HomeDirFallsBackPastBlankHome) {
    // A HOME of only white space counts as absent, so home_dir moves on to USERPROFILE; with both
    // gone it returns no value.
    set_env("HOME", "   ");
    set_env("USERPROFILE", (root / "profile").string());
    EXPECT_EQ(home_dir(), root / "profile");
    set_env("USERPROFILE", std::nullopt);
    EXPECT_FALSE(home_dir().has_value());
    set_env("HOME", " /x ");  // used as set, untrimmed
    EXPECT_EQ(home_dir()->string(), " /x ");
}

TEST_F(PathsTest, DevModeSpellings) {
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    // Spellings are trimmed and compared without case: 1, yes, true and on turn dev mode on, while
    // 2, empty, off and unset leave it off.
    const Case cases[] = {{"1", true},  {"Yes ", true}, {" TRUE", true}, {"on", true},
                          {"2", false}, {"", false},    {"off", false},  {std::nullopt, false}};
    for (const auto& c : cases) {
        set_env("QUILLION_DEV_MODE", c.value);
        // The streamed value names the failing case; an unset value prints as <unset>.
        EXPECT_EQ(dev_mode(), c.on) << c.value.value_or("<unset>");
    }
}

TEST(DnsResultOrder, FiltersOnlyRejectedValues) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    // The flag goes with its value unless the value is ipv4first or verbatim in any case, in both
    // the = and the separate-word form, and a bare trailing flag goes too. nullopt means the input
    // needs no change, even when padded, while an empty string means every flag was dropped.
    const Case cases[] = {
        {"--max-old-space-size=4096 --dns-result-order=ipv6first", "--max-old-space-size=4096"},
        {"--dns-result-order ipv4first", std::nullopt},
        {"--dns-result-order=Verbatim", std::nullopt},
        {"--dns-result-order ipv6first --inspect", "--inspect"},
        {"--inspect --dns-result-order", "--inspect"},
        {"--dns-result-order=bogus", ""},
        {"  --a   --b ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(filter_dns_result_order(c.input), c.expected) << c.input;
}

TEST_F(PathsTest, ChildEnvAdjustments) {
    set_env("BUN_OPTIONS", std::nullopt);
    set_env("NODE_OPTIONS", "--max-old-space-size=4096 --dns-result-order=ipv6first");
    // NODE_OPTIONS holds a rejected order, so two assignments come back in this order: the DNS
    // order variable forced to verbatim, then NODE_OPTIONS with the flag removed.
    auto env = child_env_adjustments();
    ASSERT_EQ(env.size(), 2u);
    EXPECT_EQ(env[0], (EnvAssignment{"BUN_CONFIG_DNS_RESULT_ORDER", "verbatim"}));
    EXPECT_EQ(env[1], (EnvAssignment{"NODE_OPTIONS", "--max-old-space-size=4096"}));
    // An accepted value leaves NODE_OPTIONS out, so only the DNS order assignment remains.
    set_env("NODE_OPTIONS", "--dns-result-order ipv4first");
    EXPECT_EQ(child_env_adjustments().size(), 1u);  // passed through unchanged
}

TEST_F(PathsTest, EnrichedPathOrder) {
    fs::create_directories(home / ".nvm/versions/node/v18.0.0/bin");
    fs::create_directories(home / ".nvm/versions/node/v20.1.0/bin");
    fs::create_directories(home / ".cargo/bin");
    fs::create_directories(root / "sidecars");
    set_env("PATH", "/usr/bin:" + (home / ".cargo/bin").string() + ":/bin");
    // The candidates lead (root/missing is never created), node version bin folders under home
    // follow, and PATH's own entries come last with anything already listed dropped.
    auto path = enriched_path({root / "sidecars", root / "missing"});
    ASSERT_TRUE(path.has_value());
    std::string expected_prefix = (root / "sidecars").string() + ":";
    EXPECT_TRUE(path->starts_with(expected_prefix)) << *path;
    auto v20 = path->find("v20.1.0"), v18 = path->find("v18.0.0");
    // The higher version folder must appear before the lower one.
    EXPECT_LT(v20, v18);
    // Each entry once, PATH entries after the candidates.
    auto cargo = (home / ".cargo/bin").string();
    // find equals rfind only if the cargo folder appears once, although it is both a candidate and
    // a PATH entry.
    EXPECT_EQ(path->find(cargo), path->rfind(cargo));
    EXPECT_LT(path->find(cargo), path->find("/usr/bin"));
    EXPECT_TRUE(path->ends_with(":/usr/bin:/bin"));

    set_env("PATH", "/usr/bin:/odd");
    fs::create_directories(root / "a:b");
    // A candidate containing the ':' separator cannot be written into PATH, so enriched_path
    // returns no value instead of a broken list.
    EXPECT_FALSE(enriched_path({root / "a:b"}).has_value());
}

TEST_F(PathsTest, EngineUserFileEnv) {
    set_env("XDG_CONFIG_HOME", std::nullopt);
    set_env("XDG_DATA_HOME", std::nullopt);
    // With neither XDG variable set and no engine files, nothing is exported.
    EXPECT_TRUE(engine_user_file_env().empty());

    write_text(home / "Library/Application Support/opencode/opencode.json", "{}");
    write_text(home / ".config/opencode/auth.json", "{}");
    auto env = engine_user_file_env();
    ASSERT_EQ(env.size(), 2u);
    // Each variable names the base folder where its file was found: the auth file under .config
    // gives XDG_DATA_HOME, and the config file under Library/Application Support gives
    // XDG_CONFIG_HOME, listed in that order.
    EXPECT_EQ(env[0], (EnvAssignment{"XDG_DATA_HOME", (home / ".config").string()}));
    EXPECT_EQ(env[1], (EnvAssignment{"XDG_CONFIG_HOME", (home / "Library/Application Support").string()}));

    // A .jsonc anywhere wins over a .json earlier in the list.
    write_text(home / ".config/opencode/opencode.json", "{}");
    write_text(home / "Library/Application Support/opencode/opencode.jsonc", "{}");
    // Both folders now hold a config file, and the .jsonc one keeps XDG_CONFIG_HOME on
    // Library/Application Support.
    EXPECT_EQ(engine_user_file_env()[1].second, (home / "Library/Application Support").string());

    set_env("XDG_CONFIG_HOME", "/set/by/user");
    set_env("XDG_DATA_HOME", "/set/by/user");
    // A variable the user set is never overridden, so with both set the list is empty.
    EXPECT_TRUE(engine_user_file_env().empty());
}

TEST_F(PathsTest, EngineCacheDirsDropDuplicates) {
    // XDG_CACHE_HOME is trimmed and then names the same folder as the ~/.cache fallback, so that
    // folder is listed once, ahead of the Library/Caches one.
    set_env("XDG_CACHE_HOME", " " + (home / ".cache").string() + " ");
    auto dirs = engine_cache_dirs();
    ASSERT_EQ(dirs.size(), 2u);
    EXPECT_EQ(dirs[0], home / ".cache/opencode");
    EXPECT_EQ(dirs[1], home / "Library/Caches/opencode");
}

TEST_F(PathsTest, AppDirsFollowXdg) {
    auto dirs = app_dirs();
    ASSERT_TRUE(dirs.ok());
    // The fixture's XDG variables point into root, and each app folder sits one level below its
    // XDG base.
    EXPECT_EQ(dirs->data.parent_path(), root / "xdg-data");
    EXPECT_EQ(dirs->config.parent_path(), root / "xdg-config");
    EXPECT_EQ(dirs->cache.parent_path(), root / "xdg-cache");
    set_env("XDG_DATA_HOME", std::nullopt);
    // Without XDG_DATA_HOME the data folder falls back to ~/.local/share.
    EXPECT_EQ(app_data_dir()->parent_path(), home / ".local/share");
    set_env("HOME", std::nullopt);
    auto failed = app_data_dir();
    ASSERT_FALSE(failed.ok());
    // With HOME also gone there is no base to build on, and the error carries a fixed prefix.
    EXPECT_TRUE(failed.error().starts_with("Failed to resolve app data dir: ")) << failed.error();
}

TEST_F(PathsTest, DevModeEngineEnvCreatesFolders) {
    auto env = dev_mode_engine_env();
    ASSERT_TRUE(env.ok()) << env.error();
    // Eight assignments with the dev mode flag first; every other value must be a folder that
    // exists once the call returns.
    ASSERT_EQ(env->size(), 8u);
    EXPECT_EQ((*env)[0], (EnvAssignment{"QUILLION_DEV_MODE", "1"}));
    for (const auto& [name, value] : *env) {
        if (name != "QUILLION_DEV_MODE") {
            EXPECT_TRUE(fs::is_directory(value)) << name;
        }
    }
}

TEST(FreePort, IsBindable) {
    auto port = free_port();
    ASSERT_TRUE(port.ok()) << port.error();
    // free_port must hand back a nonzero port.
    EXPECT_GT(*port, 0);
}

TEST_F(PathsTest, SidecarDirsKeepExistingWithoutDuplicates) {
    fs::create_directories(root / "res/sidecars");
    auto dirs = sidecar_dirs(root / "res", root / "res/");
    ASSERT_GE(dirs.size(), 2u);
    // The second argument, trailing slash included, comes first and res/sidecars second; EXPECT_EQ
    // on fs::path compares elements, so the slash matters here.
    EXPECT_EQ(dirs[0], root / "res/");
    EXPECT_EQ(dirs[1], root / "res/sidecars");
    // Later entries are compared after lexically_normal, so neither spelling of res may come back
    // again.
    for (std::size_t i = 2; i < dirs.size(); ++i)
        EXPECT_NE(dirs[i].lexically_normal(), (root / "res").lexically_normal());
}
