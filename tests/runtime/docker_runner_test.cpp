/*
 * Exercises how the runner finds a docker binary, runs it, and reports failures, and how the
 * sandbox doctor turns docker's answers into a readiness report. The fixture writes a scripted
 * fake docker and points QUILLION_DOCKER_BIN at it. It clears the other override variables, and
 * tests choose the fake's behaviour by setting FAKE_DOCKER before each call. Candidate discovery,
 * path_helper parsing, output clipping and failure classification are also checked as plain
 * functions.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/text.h"
#include "runtime/sidecar_test_fakes.h"
#include "sandbox/docker_runner.h"
#include "sandbox/sandbox_doctor.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::kFakeDocker;
using testing::write_script;

class DockerTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        fake = write_script(root / "bin" / "fake-docker", kFakeDocker).string();
        set_env("QUILLION_DOCKER_BIN", fake);
        // Clearing these leaves the fake as the only override the code can pick up.
        set_env("QUILLN_DOCKER_BIN", std::nullopt);
        set_env("DOCKER_BIN", std::nullopt);
        set_env("FAKE_DOCKER", std::nullopt);
    }
    std::string fake;
};

TEST_F(DockerTest, CandidatesKeepOrderDropMissingAndDuplicates) {
    auto dir_a = root / "a";
    auto dir_b = root / "b";
    write_script(dir_a / "docker", "#!/bin/sh\n");
    testing::write_text(dir_b / "docker", "not executable");
    DockerCandidateSources s;
    // Overrides are trimmed. The blank one and the one naming a missing file are dropped.
    s.overrides = {std::string(" ") + (root / "missing" / "docker").string(), std::string(" " + fake + " "),
                   std::string("  ")};
    // dir_a appears twice, once with a trailing slash, and dir_b's file is not executable.
    // path_helper and fixed repeat entries already seen. Only the first occurrences survive, in
    // order: the override fake, then dir_a's docker.
    s.path_var = dir_a.string() + ":" + dir_a.string() + "/:" + dir_b.string() + ":";
    s.path_helper_dirs = {dir_a.string()};
    s.fixed = {fake};
    EXPECT_EQ(docker_candidates(s), (std::vector<std::string>{fake, (dir_a / "docker").string()}));
}

TEST(DockerPathHelperTest, ParsesTheQuotedPathLine) {
    // Only the double-quoted PATH line counts, split on colons; MANPATH is ignored.
    EXPECT_EQ(parse_path_helper_output("MANPATH=\"/x\"; export MANPATH;\nPATH=\"/usr/bin:/opt/bin\"; export PATH;\n"),
              (std::vector<std::string>{"/usr/bin", "/opt/bin"}));
    EXPECT_EQ(parse_path_helper_output("PATH=/usr/bin; export PATH;\nPATH='/a:/b'; export PATH;"),
              (std::vector<std::string>{"/a", "/b"}))
        << "an unquoted value is skipped";
    EXPECT_TRUE(parse_path_helper_output("nothing").empty());
}

TEST_F(DockerTest, RunnerReturnsOutputAndFallsBackPastMissingPrograms) {
    // The missing first candidate fails to start, so the runner moves on, and program records
    // which binary actually ran.
    auto out = run_docker_with({(root / "missing").string(), fake}, {"--version"}, 2s);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(out->program, fake);
    EXPECT_EQ(out->status, 0);
    EXPECT_EQ(out->stdout_text, "Docker version 24.0.7, build afdd53b\n");
}

TEST_F(DockerTest, RunnerFailureListsEveryCandidate) {
    auto missing = (root / "missing").string();
    auto out = run_docker_with({missing}, {"info"}, 2s);
    ASSERT_FALSE(out.ok());
    // The message nests the per-candidate failure and ends with the hint about the override
    // variables.
    EXPECT_TRUE(starts_with(out.error(), "Failed to run docker: Failed to run " + missing + ": ")) << out.error();
    EXPECT_TRUE(ends_with(
        out.error(),
        " (Set QUILLION_DOCKER_BIN (or QUILLN_DOCKER_BIN) to your docker binary, e.g. /opt/homebrew/bin/docker)"));
}

// In slow mode the fake outlasts the 1s limit. The message gives the limit in milliseconds and the
// command that ran.
TEST_F(DockerTest, SlowDockerIsKilledAtTheLimit) {
    set_env("FAKE_DOCKER", "slow");
    auto out = run_docker_with({fake}, {"info"}, 1s);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error(),
              "Failed to run docker: Timed out after 1000ms running " + fake + " info (" + kDockerBinHint + ")");
}

TEST(DockerClipTest, ClipsOnACharacterBoundary) {
    std::string text;
    // 5000 two-byte characters make 10000 bytes, far past the clip size.
    for (int i = 0; i < 5000; ++i) text += "\xC3\xA9";  // é
    auto clipped = clip_output(text);
    ASSERT_TRUE(ends_with(clipped, "...[truncated]"));
    auto body = clipped.substr(0, clipped.size() - std::string("...[truncated]").size());
    // 1200 bytes is 600 whole characters, and to_valid_utf8 leaves the body unchanged.
    EXPECT_EQ(body.size(), 1200u);
    EXPECT_EQ(to_valid_utf8(body), body);
    // Short output is trimmed and gets no suffix.
    EXPECT_EQ(clip_output("  short \n"), "short");
    std::string odd = "a" + text;  // 1 + 2n bytes: the cut falls inside a character
    auto odd_body = clip_output(odd);
    // Byte 1200 would split a two-byte character, so the cut backs off to 1199.
    EXPECT_EQ(odd_body.size(), 1199u + std::string("...[truncated]").size());
}

TEST_F(DockerTest, DoctorReportsEveryClass) {
    struct Case {
        const char* mode;
        bool installed, daemon, permission, ready;
        std::optional<std::string> error;
    };
    // Columns are installed, daemon, permission, ready. "silent" fails without a recognised
    // phrase, so only ready is false. A failing version check marks docker as not installed, and
    // every later flag is false.
    const Case cases[] = {
        {"ready", true, true, true, true, std::nullopt},
        {"down", true, false, true, false,
         std::string(
             "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?")},
        {"denied", true, true, false, false, std::string("permission denied while reading the client configuration")},
        {"silent", true, true, true, false, std::string("docker info failed (status 3)")},
        {"broken-version", false, false, false, false,
         std::string("docker --version failed (status 2): client exploded")},
    };
    for (const auto& c : cases) {
        set_env("FAKE_DOCKER", c.mode);
        auto r = sandbox_doctor();
        EXPECT_EQ(r.installed, c.installed) << c.mode;
        EXPECT_EQ(r.daemon_running, c.daemon) << c.mode;
        EXPECT_EQ(r.permission_ok, c.permission) << c.mode;
        EXPECT_EQ(r.ready, c.ready) << c.mode;
        EXPECT_EQ(r.error, c.error) << c.mode;
        // The fake is reported as selected even in modes where its commands fail.
        EXPECT_EQ(r.selected_bin, fake) << c.mode;
        ASSERT_FALSE(r.candidates.empty());
        EXPECT_EQ(r.candidates.front(), fake);
    }
    set_env("FAKE_DOCKER", "ready");
    auto j = to_json(sandbox_doctor());
    EXPECT_EQ(j["clientVersion"], "Docker version 24.0.7, build afdd53b");
    EXPECT_EQ(j["serverVersion"], "24.0.7");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The expected key order is not alphabetical, so this pins the order in which the report is
    // written.
    EXPECT_EQ(keys, (std::vector<std::string>{"installed", "daemonRunning", "permissionOk", "ready", "clientVersion",
                                              "serverVersion", "error", "debug"}));
    // The debug record keeps the raw status and stderr, but stdout loses the trailing newline seen
    // in stdout_text.
    EXPECT_EQ(j["debug"]["versionCommand"].dump(),
              R"({"status":0,"stdout":"Docker version 24.0.7, build afdd53b","stderr":""})");
    EXPECT_EQ(j["debug"]["infoCommand"]["status"], 0);

    set_env("FAKE_DOCKER", "odd-version");
    EXPECT_FALSE(sandbox_doctor().client_version) << "a first line not starting with docker version";
}

TEST_F(DockerTest, DoctorWithoutDockerInstalled) {
    std::vector<std::string> none = {(root / "nowhere" / "docker").string()};
    // Runs docker only through a list holding one missing path, so the fake is never reached.
    auto r = sandbox_doctor({}, [&](const std::vector<std::string>& args, std::chrono::seconds limit) {
        return run_docker_with(none, args, limit);
    });
    EXPECT_FALSE(r.installed);
    EXPECT_FALSE(r.ready);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(starts_with(*r.error, "Failed to run docker: Failed to run ")) << *r.error;
    // Since no program ran, nothing is selected and no command result is recorded.
    EXPECT_FALSE(r.selected_bin);
    EXPECT_TRUE(r.version_command.is_null());
    EXPECT_TRUE(r.info_command.is_null());
}

TEST(DockerInfoClassTest, Phrases) {
    struct Case {
        const char* text;
        bool permission, daemon;
    };
    // Phrases match regardless of case. A socket connect with permission denied clears both flags,
    // and unmatched text leaves both true.
    const Case cases[] = {
        {"CANNOT CONNECT TO THE DOCKER DAEMON", true, false},
        {"Got permission denied", false, true},
        {"dial unix /var/run/docker.sock: connect: permission denied", false, false},
        {"error during connect: this error may indicate", true, false},
        {"Access is denied.", false, true},
        {"something else", true, true},
    };
    for (const auto& c : cases) {
        auto f = classify_docker_info_failure(1, "", c.text);
        EXPECT_EQ(f.permission_ok, c.permission) << c.text;
        EXPECT_EQ(f.daemon_running, c.daemon) << c.text;
    }
    // stdout and stderr are each trimmed, then joined with a newline.
    EXPECT_EQ(classify_docker_info_failure(1, " out ", " err ").error, "out\nerr");
    // A Server Version line with only whitespace after the colon yields no version.
    EXPECT_EQ(docker_server_version("x\n Server Version:   \n"), std::nullopt);
}

}  // namespace
}  // namespace lanterna
