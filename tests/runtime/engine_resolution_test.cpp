// Which engine runs, the diagnosis of it, the pinned version and the install through npm.
#include <gtest/gtest.h>

#include "core/env.h"
#include "core/text.h"
#include "engine/engine_constants.h"
#include "engine/engine_doctor.h"
#include "engine/engine_install.h"
#include "engine/engine_resolution.h"
#include "runtime/support/fake_program.h"

namespace lanterna {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;
using testing::proc::read_lines;
using testing::proc::write_script;

// Checks where the engine binary is looked for and the notes kept along the way, what
// engine_doctor reports of a found binary, the pinned version, and the install through npm. SetUp
// clears OPENCODE_BIN_PATH and sets PATH to two folders under root, path-a before path-b, which
// the cases fill as needed. Scripts written under root act as the engine or as npm, and their
// output and the arguments they received are checked. Tests that set OPENCODE_BIN_PATH clear it at
// their end.
class EngineResolutionTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        set_env("OPENCODE_BIN_PATH", std::nullopt);
        // Neither folder exists until a case writes into it, so a case with no files there finds
        // nothing on PATH.
        set_env("PATH", (root / "path-a").string() + ":" + (root / "path-b").string());
    }
};

TEST_F(EngineResolutionTest, PinnedVersionComesFromTheConstantsDocument) {
    // The constants document must parse and agree with pinned_engine_version.
    auto doc = parse_json(engine_constants_document());
    ASSERT_TRUE(doc.ok()) << "constants.json must be valid JSON";
    EXPECT_EQ(doc->at("opencodeVersion"), "1.14.34");
    EXPECT_EQ(pinned_engine_version(), "1.14.34");
}

TEST_F(EngineResolutionTest, ResolutionOrderAndNotes) {
    fs::path home_engine = home / ".opencode" / "bin" / "opencode";
    // Each case gives the OPENCODE_BIN_PATH value, whether a sidecar is preferred, the files to
    // create, the expected path, whether it counts as found on PATH, and the notes expected first.
    struct Case {
        const char* name;
        std::optional<std::string> bin_env;
        bool prefer_sidecar;
        std::vector<fs::path> files;
        std::optional<fs::path> expected;
        bool in_path;
        std::vector<std::string> first_notes;
    };
    std::vector<Case> cases = {
        {"explicit path",
         (root / "x" / "opencode").string(),
         false,
         {root / "x" / "opencode", root / "path-a" / "opencode"},
         root / "x" / "opencode",
         false,
         {"Using OPENCODE_BIN_PATH: " + (root / "x" / "opencode").string()}},
        {"explicit path trimmed",
         "  " + (root / "x" / "opencode").string() + " ",
         false,
         {root / "x" / "opencode"},
         root / "x" / "opencode",
         false,
         {"Using OPENCODE_BIN_PATH: " + (root / "x" / "opencode").string()}},
        {"missing explicit path falls through to PATH",
         (root / "gone").string(),
         false,
         {root / "path-b" / "opencode"},
         root / "path-b" / "opencode",
         true,
         {"OPENCODE_BIN_PATH set but missing: " + (root / "gone").string(),
          "Found in PATH: " + (root / "path-b" / "opencode").string()}},
        {"blank explicit path is ignored",
         "   ",
         false,
         {root / "path-a" / "opencode"},
         root / "path-a" / "opencode",
         true,
         {"Found in PATH: " + (root / "path-a" / "opencode").string()}},
        {"home install",
         std::nullopt,
         false,
         {home_engine},
         home_engine,
         false,
         {"Not found on PATH", "Found at " + home_engine.string()}},
        {"sidecar only when preferred",
         std::nullopt,
         false,
         {root / "exe" / "opencode", root / "path-a" / "opencode"},
         root / "path-a" / "opencode",
         true,
         {"Found in PATH: " + (root / "path-a" / "opencode").string()}},
        {"preferred sidecar",
         std::nullopt,
         true,
         {root / "exe" / "opencode", root / "path-a" / "opencode"},
         root / "exe" / "opencode",
         false,
         {"Using bundled sidecar: " + (root / "exe" / "opencode").string()}},
        {"preferred sidecar missing",
         std::nullopt,
         true,
         {root / "path-a" / "opencode"},
         root / "path-a" / "opencode",
         true,
         {"Sidecar missing: " + (root / "exe" / "opencode").string(),
          "Sidecar missing: " + (root / "res" / "sidecars" / "opencode").string(),
          "Sidecar missing: " + (root / "res" / "opencode").string(), "Sidecar missing: build/sidecars/opencode",
          "Found in PATH: " + (root / "path-a" / "opencode").string()}},
    };
    for (const auto& c : cases) {
        // Every folder a case may fill is emptied first, so files from the previous case cannot be
        // found.
        fs::remove_all(root / "x");
        fs::remove_all(root / "path-a");
        fs::remove_all(root / "path-b");
        fs::remove_all(root / "exe");
        fs::remove_all(home / ".opencode");
        for (const auto& f : c.files) write_text(f, "engine");
        set_env("OPENCODE_BIN_PATH", c.bin_env);
        // root/res and root/exe are the sidecar places; the preferred-but-missing case shows that
        // a relative build/sidecars path is tried after them.
        auto r = resolve_engine(c.prefer_sidecar, root / "res", root / "exe");
        EXPECT_EQ(r.path, c.expected) << c.name;
        EXPECT_EQ(r.in_path, c.in_path) << c.name;
        // Only the leading notes are compared, and more may follow.
        ASSERT_GE(r.notes.size(), c.first_notes.size()) << c.name;
        EXPECT_EQ(std::vector<std::string>(r.notes.begin(), r.notes.begin() + c.first_notes.size()), c.first_notes)
            << c.name;
    }
}

TEST_F(EngineResolutionTest, NothingFoundListsEveryPlaceTried) {
    // With no resource or executable folder, the sidecar places are skipped and only PATH, the
    // home install and fixed system folders are tried.
    auto r = resolve_engine(false, std::nullopt, std::nullopt);
    EXPECT_FALSE(r.path);
    std::vector<std::string> expected = {"Not found on PATH",
                                         "Missing: " + (home / ".opencode" / "bin" / "opencode").string(),
                                         "Missing: /opt/homebrew/bin/opencode",
                                         "Missing: /usr/local/bin/opencode",
                                         "Missing: /usr/bin/opencode",
                                         "Missing: /home/linuxbrew/.linuxbrew/bin/opencode"};
    // An engine installed system-wide would be found, and the expected notes could not hold.
    if (fs::exists("/usr/local/bin/opencode") || fs::exists("/usr/bin/opencode"))
        GTEST_SKIP() << "an engine is installed system-wide";
    EXPECT_EQ(r.notes, expected);
    std::string message = engine_not_found_message(r);
    // The message joins install_command and every note, one per line, under fixed headings.
    EXPECT_EQ(message, "OpenCode CLI not found.\n\nInstall with:\n- " + install_command() + "\n\nNotes:\n" +
                           "Not found on PATH\nMissing: " + (home / ".opencode" / "bin" / "opencode").string() +
                           "\nMissing: /opt/homebrew/bin/opencode\nMissing: /usr/local/bin/opencode\n"
                           "Missing: /usr/bin/opencode\nMissing: /home/linuxbrew/.linuxbrew/bin/opencode");
}

TEST_F(EngineResolutionTest, SidecarComparisonAndBinPathOverride) {
    EXPECT_TRUE(is_sidecar(fs::path("/a/b/opencode"), "/a/b/opencode"));
    // A doubled slash still matches, so the paths are compared as normal paths rather than as raw
    // text.
    EXPECT_TRUE(is_sidecar(fs::path("/a//b/opencode"), "/a/b/opencode"));
    // An absent sidecar path never matches.
    EXPECT_FALSE(is_sidecar(std::nullopt, "/a/b/opencode"));
    EXPECT_FALSE(is_sidecar(fs::path("/a/b/opencode"), "/a/c/opencode"));

    // What the variable holds while the guard lives and after it ends, for each environment and call value.
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::optional<std::string> given;
        std::optional<std::string> during;
    } cases[] = {
        {"a path replaces the environment's", "/before", "  /during  ", "/during"},
        {"a path with nothing set", std::nullopt, "/x", "/x"},
        {"no path keeps the environment's", "/before", std::nullopt, "/before"},
        {"a blank path keeps the environment's", "/before", "  ", "/before"},
        {"no path and nothing set", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        set_env("OPENCODE_BIN_PATH", c.env);
        {
            BinPathOverride guard(c.given);
            // A given path is trimmed before it replaces the variable; a blank or absent one
            // leaves the variable as it was.
            EXPECT_EQ(env_var("OPENCODE_BIN_PATH"), c.during) << c.name;
        }
        // Once the guard ends, the variable is back to the case's value, unset included.
        EXPECT_EQ(env_var("OPENCODE_BIN_PATH"), c.env) << c.name;
    }
    set_env("OPENCODE_BIN_PATH", std::nullopt);
}

// A person who set OPENCODE_BIN_PATH and has no other engine: a diagnosis without a path of its own finds theirs.
TEST_F(EngineResolutionTest, DoctorWithoutAPathUsesTheEnvironmentsEngine) {
    // The script answers only --version and serve, which is all a diagnosis runs.
    auto bin = write_script(root / "own" / "opencode",
                            "case \"$1\" in --version) echo 1.14.34;; serve) echo 'usage: serve'; exit 0;; esac");
    set_env("OPENCODE_BIN_PATH", bin.string());
    // No path is given, so resolution falls to OPENCODE_BIN_PATH and finds the script.
    Json d = engine_doctor(false, std::nullopt);
    EXPECT_EQ(d["found"], true) << d.dump();
    EXPECT_EQ(d["resolvedPath"], bin.string()) << d.dump();
    EXPECT_EQ(d["notes"][0], "Using OPENCODE_BIN_PATH: " + bin.string()) << d.dump();
    // The diagnosis leaves the variable as the person set it.
    EXPECT_EQ(env_var("OPENCODE_BIN_PATH"), bin.string());
    set_env("OPENCODE_BIN_PATH", std::nullopt);
}

TEST_F(EngineResolutionTest, DoctorReportsTheProbes) {
    struct Case {
        const char* name;
        std::string script;
        Json expected_version;
        bool supports_serve;
        Json help_status;
        Json help_stdout;
        Json help_stderr;
    };
    // Three probe outcomes. The first trims the version and serve help and exits 0. The second
    // writes both only on stderr and exits 2. The third kills itself, which leaves the version and
    // help fields null.
    std::vector<Case> cases = {
        {"healthy", "case \"$1\" in --version) echo ' 1.14.34 ';; serve) echo '  usage: serve --port  '; exit 0;; esac",
         "1.14.34", true, 0, "usage: serve --port", nullptr},
        {"no serve, version on stderr",
         "case \"$1\" in --version) echo 'v9' >&2;; serve) echo 'unknown command' >&2; exit 2;; esac", "v9", false, 2,
         nullptr, "unknown command"},
        {"killed probe", "kill -9 $$", nullptr, false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto bin = write_script(root / "engine" / "opencode", c.script);
        // The variable is set to another value, so the checks show that the explicit path was used
        // and the variable was restored.
        set_env("OPENCODE_BIN_PATH", "/kept");
        Json d = engine_doctor(false, bin.string());
        EXPECT_EQ(env_var("OPENCODE_BIN_PATH"), "/kept") << c.name;
        EXPECT_EQ(d["found"], true) << c.name;
        // A path given directly is not reported as found on PATH.
        EXPECT_EQ(d["inPath"], false) << c.name;
        EXPECT_EQ(d["resolvedPath"], bin.string()) << c.name;
        EXPECT_EQ(d["version"], c.expected_version) << c.name;
        EXPECT_EQ(d["supportsServe"], c.supports_serve) << c.name;
        EXPECT_EQ(d["serveHelpStatus"], c.help_status) << c.name;
        EXPECT_EQ(d["serveHelpStdout"], c.help_stdout) << c.name;
        EXPECT_EQ(d["serveHelpStderr"], c.help_stderr) << c.name;
        std::vector<std::string> keys;
        for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
        // The field order is fixed, and null fields are included.
        EXPECT_EQ(keys, (std::vector<std::string>{"found", "inPath", "resolvedPath", "version", "supportsServe",
                                                  "notes", "serveHelpStatus", "serveHelpStdout", "serveHelpStderr"}));
    }

    set_env("OPENCODE_BIN_PATH", std::nullopt);
    Json missing = engine_doctor(false, std::nullopt);
    // Checked only when this machine has no engine, since one may be installed system-wide.
    if (missing["found"] == false) {
        EXPECT_EQ(missing["resolvedPath"], nullptr);
        EXPECT_EQ(missing["supportsServe"], false);
        EXPECT_EQ(missing["notes"][0], "Not found on PATH");
    }
}

TEST_F(EngineResolutionTest, InstallUsesNpmWithoutScriptsAndPlacesTheBinary) {
    std::string package = engine_platform_package();
    // The npm script records its arguments, reads the --prefix value, and writes a small opencode
    // binary where the package would put it. It then prints one line to each stream.
    auto npm =
        write_script(root / "tools" / "npm",
                     "echo \"$@\" > \"" + (root / "npm-args.txt").string() +
                         "\"\n"
                         "prefix=''; while [ $# -gt 0 ]; do [ \"$1\" = --prefix ] && prefix=\"$2\"; shift; done\n"
                         "mkdir -p \"$prefix/node_modules/" +
                         package +
                         "/bin\"\n"
                         "printf '#!/bin/sh\\necho engine\\n' > \"$prefix/node_modules/" +
                         package +
                         "/bin/opencode\"\n"
                         "echo 'npm http fetch GET 200 https://registry.example/pkg' >&2\n"
                         "echo 'added 1 package'");
    // tools comes first, so this npm is the one that runs.
    set_env("PATH", (root / "tools").string() + ":/usr/bin:/bin");
    // What a person watching the install sees, in order: the download step, npm's lines as they come, the placing.
    std::vector<std::pair<std::string, std::string>> told;
    // Consecutive chunks of one stream are joined, while download and place events stay separate
    // entries.
    auto result = engine_install([&told](const std::string& kind, const std::string& text) {
        if (!told.empty() && told.back().first == kind && kind != "download" && kind != "place")
            told.back().second += text;  // output may come in more than one chunk
        else
            told.emplace_back(kind, text);
    });
    ASSERT_TRUE(result.ok()) << result.error();
    // At least download, one entry for each stream, and place.
    ASSERT_GE(told.size(), 4u);
    EXPECT_EQ(told.front(), (std::pair<std::string, std::string>{"download", package + "@1.14.34"}));
    EXPECT_EQ(told.back(),
              (std::pair<std::string, std::string>{"place", (home / ".opencode" / "bin" / "opencode").string()}));
    std::string out, err;
    for (const auto& [kind, text] : told) {
        if (kind == "stdout") out += text;
        if (kind == "stderr") err += text;
    }
    EXPECT_EQ(out, "added 1 package\n");
    EXPECT_EQ(err, "npm http fetch GET 200 https://registry.example/pkg\n");
    EXPECT_EQ((*result)["ok"], true) << result->dump();
    EXPECT_EQ((*result)["status"], 0);
    fs::path installed = home / ".opencode" / "bin" / "opencode";
    EXPECT_EQ(read_text(installed), "#!/bin/sh\necho engine\n");
    // Only the permission bits are compared: the placed binary must be 0755.
    EXPECT_EQ(fs::status(installed).permissions() & fs::perms(0777), fs::perms(0755));
    EXPECT_TRUE(ends_with((*result)["stdout"].get<std::string>(),
                          "Installed OpenCode 1.14.34 at " + installed.string() + "\n"));
    // The first recorded line holds npm's whole argument list.
    auto args = read_lines(root / "npm-args.txt").at(0);
    EXPECT_NE(args.find("install --ignore-scripts"), std::string::npos) << args;
    EXPECT_NE(args.find("--loglevel=http"), std::string::npos) << args;
    // The package with its pinned version comes last.
    EXPECT_TRUE(ends_with(args, package + "@1.14.34")) << args;
    // The staging folder is gone.
    for (const auto& entry : fs::directory_iterator(home / ".opencode"))
        EXPECT_FALSE(starts_with(entry.path().filename().string(), ".npm-install-")) << entry.path();
}

TEST_F(EngineResolutionTest, InstallReportsNpmFailuresAndAMissingNpm) {
    write_script(root / "tools" / "npm", "echo 'npm error 404 No match found for version 1.14.34' >&2; exit 1");
    set_env("PATH", (root / "tools").string() + ":/usr/bin:/bin");
    auto failed = engine_install();
    // The call itself succeeds; npm's failure is reported in the result's fields.
    ASSERT_TRUE(failed.ok());
    EXPECT_EQ((*failed)["ok"], false);
    EXPECT_EQ((*failed)["status"], 1);
    EXPECT_EQ((*failed)["stderr"], "npm error 404 No match found for version 1.14.34\n");
    // Nothing is placed when npm fails.
    EXPECT_FALSE(fs::exists(home / ".opencode" / "bin" / "opencode"));

    // A PATH with no npm on it.
    set_env("PATH", (root / "empty").string());
    auto none = engine_install();
    ASSERT_TRUE(none.ok());
    EXPECT_EQ((*none)["ok"], false);
    EXPECT_EQ((*none)["status"], 1);
    EXPECT_TRUE(starts_with((*none)["stderr"].get<std::string>(), "npm was not found.")) << none->dump();

    // The printed command pins the same version and places the binary with mode 755, as the
    // install above does.
    EXPECT_EQ(install_command(), "npm install --ignore-scripts --no-save --no-package-lock --prefix ~/.opencode/npm " +
                                     engine_platform_package() +
                                     "@1.14.34 && install -D -m 755 ~/.opencode/npm/node_modules/" +
                                     engine_platform_package() + "/bin/opencode ~/.opencode/bin/opencode");
}

}  // namespace
}  // namespace lanterna
