// The detached host, driven the way the app drives it (orchestrator_start_detached) with the real program and
// stand-ins for the engine, the quillion-server and docker.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/events.h"
#include "core/files.h"
#include "core/http_client.h"
#include "core/text.h"
#include "platform/process.h"
#include "quillion-orchestrator/host.h"
#include "runtime/sidecar_test_fakes.h"
#include "sandbox/detached_start.h"
#include "sandbox/sandbox_maintenance.h"
#include "support/host_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using orchestrator_program::docker_mount_field;
using orchestrator_program::docker_run_args;
using orchestrator_program::HostOptions;
using orchestrator_program::parse_start_flags;
using testing::processes_mentioning;
using testing::read_fake_log;
using testing::wait_until;

std::string orchestrator_bin() { return std::string(LANTERNA_BINARY_DIR) + "/quillion-orchestrator"; }

// Runs the program to completion within limit. On a spawn failure it records a test failure and
// returns an empty RunOutput, so the caller's checks fail instead of reading an error result.
RunOutput run_orchestrator(const std::vector<std::string>& args, std::chrono::seconds limit = 30s) {
    SpawnOptions spawn;
    spawn.program = orchestrator_bin();
    spawn.args = args;
    auto run = run_process(spawn, limit);
    EXPECT_TRUE(run.ok()) << run.error();
    return run.ok() ? *run : RunOutput{};
}

// Reads the parent pid from /proc/<pid>/stat. The command name sits in parentheses and may itself
// hold spaces or ')', so parsing starts after the last ')'. For "123 (sh) S 1 ...", close+2 skips
// ") ", giving "S 1 ...", so state is "S" and ppid is 1. Returns -1 when the file cannot be read.
int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = -1;
    rest >> state >> ppid;
    return ppid;
}

// Collects the "stage" field of every sandbox progress event while it exists. It subscribes in the
// constructor and unsubscribes in the destructor, so it must be created before the start call it
// observes.
class StageLog {
public:
    StageLog() {
        token_ = subscribe_events([this](const std::string& name, const Json& payload) {
            if (name != kSandboxProgressEvent) return;
            // The lock guards stages_ between the event callback and stages().
            std::lock_guard lock(mutex_);
            stages_.push_back(payload["stage"]);
        });
    }
    ~StageLog() { unsubscribe_events(token_); }
    std::vector<std::string> stages() {
        std::lock_guard lock(mutex_);
        return stages_;
    }

private:
    // Handle returned by subscribe_events, needed to unsubscribe.
    int token_ = 0;
    std::mutex mutex_;
    std::vector<std::string> stages_;
};

// Installs the real orchestrator sidecar, writes fake engine and server programs under root/bin,
// and points the environment at them and at their logs.
class HostStartTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        testing::install_real_sidecar(root, "quillion-orchestrator");
        auto engine = testing::write_program(root / "bin" / "opencode", testing::kFakeEngine);
        fake_server = testing::write_program(root / "bin" / "quillion-server", testing::kFakeQuillionServer).string();
        set_env("OPENCODE_BIN_PATH", engine.string());
        set_env("QUILLION_SERVER_BIN", fake_server);
        set_env("FAKE_ENGINE_LOG", (root / "engine.log").string());
        set_env("FAKE_SERVER_LOG", (root / "server.log").string());
        // Clears variables from the outer environment that would switch the fakes' modes, supply
        // tokens or pick a sandbox image or network.
        set_env("FAKE_ENGINE_MODE", std::nullopt);
        set_env("FAKE_SERVER_MODE", std::nullopt);
        set_env("QUILLION_TOKEN", std::nullopt);
        set_env("QUILLION_HOST_TOKEN", std::nullopt);
        set_env("QUILLION_SANDBOX_IMAGE", std::nullopt);
        set_env("QUILLION_SANDBOX_NETWORK", std::nullopt);
        workspace = (root / "ws").string();
        std::filesystem::create_directories(workspace);
    }
    void TearDown() override {
        // Whatever a failed case left running is ours (its command line names the case folder).
        for (int pid : processes_mentioning(root.string())) ::kill(pid, SIGKILL);
        SidecarTest::TearDown();
    }
    bool nothing_left() {
        // Passes once no process mentions the case folder, waiting up to 15s for shutdowns to
        // finish.
        return wait_until([&] { return processes_mentioning(root.string()).empty(); }, 15s);
    }
    // Where a detached host keeps host.json (its record) and host.log.
    std::filesystem::path host_dir(const std::string& run_id) { return root / "orch-data" / "hosts" / run_id; }

    std::string fake_server;
    std::string workspace;
};

TEST(HostFlagsTest, StartFlagsAndTheirRefusals) {
    // "Docker" is accepted although "podman" is refused below. --zudivodu-rozaza true sets router,
    // and the listen host defaults to loopback.
    auto ok = parse_start_flags({"--workspace", "/w", "--approval", "auto", "--zudivodu-rozaza", "true", "--detach",
                                 "--quillion-port", "4100", "--run-id", "r1", "--sandbox", "Docker"});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->workspace, "/w");
    EXPECT_EQ(ok->port, 4100);
    EXPECT_TRUE(ok->router);
    EXPECT_TRUE(ok->detach);
    EXPECT_TRUE(ok->docker);
    EXPECT_EQ(ok->listen_host, "127.0.0.1");

    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    const std::vector<std::string> base = {"--workspace", "/w", "--quillion-port", "4100", "--run-id", "r1"};
    // Appends to a valid base, so each case fails on its one bad argument only.
    auto with = [&](std::vector<std::string> extra) {
        auto all = base;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    const Case cases[] = {
        {{"--workspace", "/w", "--quillion-port", "4100"}, "missing --run-id"},
        {{"--workspace", "/w", "--quillion-port", "0", "--run-id", "r"}, "invalid --quillion-port"},
        {with({"--sandbox", "podman"}), "--sandbox must be docker"},
        {with({"--approval", "never"}), "--approval must be auto or manual"},
        {with({"--zudivodu-rozaza", "yes"}), "--zudivodu-rozaza must be true or false"},
        {with({"--colour"}), "unknown option --colour"},
        {with({"stray"}), "unexpected argument stray"},
    };
    for (const auto& c : cases) {
        auto r = parse_start_flags(c.args);
        ASSERT_FALSE(r.ok()) << c.error;
        // A prefix match, so the parser may add detail after the expected message.
        EXPECT_TRUE(starts_with(r.error(), c.error)) << r.error();
    }
}

TEST(HostFlagsTest, MalformedStartIsAUsageError) {
    // "80x" is not a number. A bad flag is a usage error: exit code 2, the reason and the usage
    // text on stderr, nothing on stdout.
    auto run = run_orchestrator({"start", "--workspace", "/w", "--quillion-port", "80x", "--run-id", "r"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.stderr_bytes.find("start: invalid --quillion-port"), std::string::npos) << run.stderr_bytes;
    EXPECT_NE(run.stderr_bytes.find("usage:"), std::string::npos);
    EXPECT_TRUE(run.stdout_bytes.empty());
}

TEST(HostFlagsTest, DockerRunKeepsSecretsOutOfArgvAndPublishesOnLoopback) {
    HostOptions o;
    // A comma, a space and quotes in the path exercise mount quoting: a field holding them is
    // wrapped in double quotes with inner quotes doubled, while a plain field is left as is.
    o.workspace = "/home/a, b/\"w\"";
    o.port = 4100;
    // Space and slash each become '-' in the container name, giving quillion-orchestrator-a-b-c.
    o.run_id = "a b/c";
    o.router = true;
    auto args = docker_run_args(o, "img:1");
    auto at = [&](const std::string& flag) {
        auto it = std::find(args.begin(), args.end(), flag);
        // Value following flag, or empty when the flag is missing or is the last word.
        return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(at("--name"), "quillion-orchestrator-a-b-c");
    EXPECT_EQ(at("-p"), "127.0.0.1:4100:4100");
    EXPECT_EQ(at("--mount"), R"(type=bind,"source=/home/a, b/""w""","target=/home/a, b/""w""")");
    EXPECT_EQ(docker_mount_field("source=/plain"), "source=/plain");
    auto image = std::find(args.begin(), args.end(), "img:1");
    ASSERT_NE(image, args.end());
    // Everything after the image is the command run inside the container.
    std::vector<std::string> inner(image + 1, args.end());
    EXPECT_EQ(inner, (std::vector<std::string>{"quillion-orchestrator", "start", "--workspace", o.workspace,
                                               "--approval", "auto", "--zudivodu-rozaza", "true", "--quillion-port",
                                               "4100", "--run-id", "a b/c", "--quillion-host", "0.0.0.0"}));
    // Only names follow -e, so docker takes the token values from its own environment and they
    // never appear in argv.
    std::vector<std::string> env_names;
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "-e") env_names.push_back(args[i + 1]);
    EXPECT_EQ(env_names, (std::vector<std::string>{"QUILLION_TOKEN", "QUILLION_HOST_TOKEN"}));
}

TEST(HostFlagsTest, DockerNetworkChoosesWhatIsPublishedAndWhereTheServerListens) {
    HostOptions o;
    o.workspace = "/w";
    o.port = 4100;
    o.run_id = "r";
    struct Case {
        std::string network;
        std::string network_flag;  // empty: no --network
        std::string publish;       // empty: no -p
        std::string listen;
    };
    // The default network publishes on loopback and the server listens on all container
    // interfaces. The host network publishes nothing and listens on loopback. A named network is
    // passed through like the default.
    for (const auto& c : std::vector<Case>{{"", "", "127.0.0.1:4100:4100", "0.0.0.0"},
                                           {"host", "host", "", "127.0.0.1"},
                                           {"team-net", "team-net", "127.0.0.1:4100:4100", "0.0.0.0"}}) {
        SCOPED_TRACE(c.network);
        auto args = docker_run_args(o, "img:1", c.network);
        auto at = [&](const std::string& flag) {
            auto it = std::find(args.begin(), args.end(), flag);
            return it == args.end() || it + 1 == args.end() ? std::string() : *(it + 1);
        };
        EXPECT_EQ(at("--network"), c.network_flag);
        EXPECT_EQ(at("-p"), c.publish);
        EXPECT_EQ(at("--quillion-host"), c.listen);
        EXPECT_NE(std::find(args.begin(), args.end(), "--init"), args.end()) << "the host must not be PID 1";
        // --init must precede the image to be a docker option rather than part of the inner
        // command.
        EXPECT_LT(std::find(args.begin(), args.end(), "--init"), std::find(args.begin(), args.end(), "img:1"));
    }
}

TEST_F(HostStartTest, DetachedHostServesOutlivesItsCallerAndStopsOnSigterm) {
    StageLog log;
    // Workspace, no sandbox, run id, client token, host token; later checks see the last two as
    // QUILLION_TOKEN and QUILLION_HOST_TOKEN.
    auto result = orchestrator_start_detached(
        {workspace, std::nullopt, std::string("run-1"), std::string("client-t"), std::string("host-t")});
    ASSERT_TRUE(result.ok()) << result.error() << "\n" << testing::read_text(host_dir("run-1") / "host.log");
    // "owner-1" is what the fake server hands out as the owner token.
    EXPECT_EQ(result->owner_token, std::optional<std::string>("owner-1"));
    auto stages = log.stages();
    ASSERT_FALSE(stages.empty());
    EXPECT_EQ(stages.front(), "init");
    EXPECT_EQ(stages.back(), "lanterna.healthy");

    auto record = parse_json(testing::read_text(host_dir("run-1") / "host.json"));
    ASSERT_TRUE(record.ok()) << record.error();
    int host_pid = (*record)["pid"];
    // Signal 0 only tests that the pid exists.
    EXPECT_EQ(::kill(host_pid, 0), 0);
    // Detached means reparented away from the caller and placed in a new session, so it survives
    // the caller ending.
    EXPECT_NE(parent_of(host_pid), ::getpid()) << "the host is not the caller's child";
    EXPECT_NE(::getsid(host_pid), ::getsid(0)) << "the host runs in a session of its own";

    auto server_runs = read_fake_log(root / "server.log");
    // The first entry is the server's start; the second must carry the host token as its
    // hostHeader.
    ASSERT_GE(server_runs.size(), 2u);
    const Json& run = server_runs[0];
    std::vector<std::string> argv = run["argv"];
    auto after = [&](const std::string& flag) {
        auto it = std::find(argv.begin(), argv.end(), flag);
        return it == argv.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(after("--host"), "127.0.0.1");
    EXPECT_EQ(after("--port"), std::to_string(result->port));
    EXPECT_EQ(after("--approval"), "auto");
    EXPECT_EQ(after("--cors"), "*");
    EXPECT_EQ(after("--workspace"), workspace);
    EXPECT_TRUE(starts_with(after("--opencode-base-url"), "http://127.0.0.1:")) << after("--opencode-base-url");
    EXPECT_EQ(run["cwd"], workspace);
    EXPECT_EQ(run["env"]["QUILLION_TOKEN"], "client-t");
    EXPECT_EQ(run["env"]["QUILLION_HOST_TOKEN"], "host-t");
    EXPECT_EQ(run["env"]["QUILLION_OPENCODE_USERNAME"], "opencode");
    // The host makes the engine password 512 characters long and passes it only through the
    // environment.
    EXPECT_EQ(run["env"]["QUILLION_OPENCODE_PASSWORD"].get<std::string>().size(), 512u);
    EXPECT_TRUE(ends_with(run["env"]["QUILLION_SCHEDULER_RUNNER_COMMAND"].get<std::string>(), "quillion-orchestrator"));
    EXPECT_FALSE(run["env"]["OPENCODE_ROUTER_HEALTH_PORT"].is_null()) << "the router was started and named";
    EXPECT_EQ(server_runs[1]["hostHeader"], "host-t");

    auto engine_runs = read_fake_log(root / "engine.log");
    ASSERT_FALSE(engine_runs.empty());
    EXPECT_EQ(engine_runs[0]["start"][0], "serve");
    EXPECT_EQ(engine_runs[0]["cwd"], workspace);

    // The host polls its server too, a little after the caller may have seen it answer.
    std::string host_log;
    // The host's own readiness line can come after the caller already saw the server answer, so
    // the log is polled.
    EXPECT_TRUE(wait_until([&] {
        host_log = testing::read_text(host_dir("run-1") / "host.log");
        return host_log.find("quillion-server ready") != std::string::npos;
    })) << host_log;
    // Neither the client token nor the engine password may be written to host.log.
    EXPECT_EQ(host_log.find("client-t"), std::string::npos) << "tokens never reach the log";
    EXPECT_EQ(host_log.find(run["env"]["QUILLION_OPENCODE_PASSWORD"].get<std::string>()), std::string::npos);

    ASSERT_EQ(::kill(host_pid, SIGTERM), 0);
    EXPECT_TRUE(nothing_left()) << "left running: " << processes_mentioning(root.string()).size() << "\n"
                                << testing::read_text(host_dir("run-1") / "host.log");
    // A clean stop removes host.json, so a stale record does not outlive the host.
    EXPECT_FALSE(path_exists(host_dir("run-1") / "host.json"));
    EXPECT_NE(testing::read_text(host_dir("run-1") / "host.log").find("stopping on signal 15"), std::string::npos);
}

TEST_F(HostStartTest, WithoutQuillionServerTheHostSaysSoAndLeavesNothing) {
    struct Case {
        std::optional<std::string> server_bin;
        const char* message;
    };
    // With the real quillion-server built beside the orchestrator, the second case would find it
    // and not fail, so it is skipped.
    bool real_server_built = path_exists(std::string(LANTERNA_BINARY_DIR) + "/quillion-server");
    const Case cases[] = {
        {(root / "missing").string(), "QUILLION_SERVER_BIN names"},
        {std::nullopt, real_server_built ? nullptr : "quillion-server was not found"},
    };
    for (const auto& c : cases) {
        if (!c.message) continue;  // the real program is beside the orchestrator now
        set_env("QUILLION_SERVER_BIN", c.server_bin);
        // A system-only PATH keeps the fake server in root/bin from being found through PATH.
        set_env("PATH", "/usr/local/bin:/usr/bin:/bin");
        auto run = run_orchestrator({"start", "--workspace", workspace, "--approval", "auto", "--zudivodu-rozaza",
                                     "false", "--quillion-port", "1", "--run-id", "r2"});
        EXPECT_EQ(run.exit_code, 1) << run.stderr_bytes;
        EXPECT_NE(run.stderr_bytes.find(c.message), std::string::npos) << run.stderr_bytes;
        // The engine is started before the server is looked up; the case then checks that it was
        // stopped again.
        EXPECT_NE(run.stderr_bytes.find("engine ready"), std::string::npos) << "the engine comes first";
        EXPECT_TRUE(nothing_left());
    }
}

TEST_F(HostStartTest, DockerSandboxRunsTheHostInANamedContainer) {
    auto docker = testing::write_program(root / "bin" / "docker", testing::kFakeContainerDocker);
    set_env("QUILLION_DOCKER_BIN", docker.string());
    // Clears the other docker variables so QUILLION_DOCKER_BIN alone picks the fake.
    set_env("QUILLN_DOCKER_BIN", std::nullopt);
    set_env("DOCKER_BIN", std::nullopt);
    set_env("FAKE_CONTAINER_PATH", (root / "build" / "sidecars").string());
    set_env("QUILLION_SANDBOX_IMAGE", "example/sandbox:7");
    DetachedStartLimits limits;
    limits.docker_wait = 40s;
    auto result = orchestrator_start_detached(
        {workspace, std::string("docker"), std::string("a b/c"), std::string("client-secret-1"), std::nullopt}, limits);
    ASSERT_TRUE(result.ok()) << result.error() << "\n" << testing::read_text(root / "fake.log.container.out");
    EXPECT_EQ(result->container_name, std::optional<std::string>("quillion-orchestrator-a-b-c"));
    EXPECT_EQ(result->owner_token, std::optional<std::string>("owner-1"));

    std::vector<std::string> run;
    for (const auto& call : read_fake_log(root / "fake.log.docker.json"))
        if (call[0] == "run") run = call.get<std::vector<std::string>>();
    ASSERT_FALSE(run.empty());
    auto after = [&](const std::string& flag) {
        auto it = std::find(run.begin(), run.end(), flag);
        return it == run.end() ? std::string() : *(it + 1);
    };
    std::string port = std::to_string(result->port);
    EXPECT_EQ(after("--name"), "quillion-orchestrator-a-b-c");
    EXPECT_EQ(after("-p"), "127.0.0.1:" + port + ":" + port);
    // A plain workspace path needs no quoting in the mount field.
    EXPECT_EQ(after("--mount"), "type=bind,source=" + workspace + ",target=" + workspace);
    EXPECT_NE(std::find(run.begin(), run.end(), "example/sandbox:7"), run.end());
    // The inner start gets no --sandbox flag.
    EXPECT_EQ(std::find(run.begin(), run.end(), "--sandbox"), run.end());
    for (const auto& word : run) {
        EXPECT_EQ(word.find("client-secret-1"), std::string::npos) << "a token value in argv: " << word;
        EXPECT_EQ(word.find(result->host_token), std::string::npos) << "a token value in argv: " << word;
    }
    // The container's server got the tokens through the environment.
    auto server_runs = read_fake_log(root / "server.log");
    ASSERT_FALSE(server_runs.empty());
    EXPECT_EQ(server_runs[0]["env"]["QUILLION_TOKEN"], "client-secret-1");

    // Stopping the container must also end the host and the processes it started.
    auto stopped = sandbox_stop("quillion-orchestrator-a-b-c");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_TRUE(nothing_left());
}

TEST_F(HostStartTest, DetachedHostRunsTheRealEngineWithItsOwnCredentials) {
    std::string bin;
    LANTERNA_REQUIRE_TEST_ENGINE(bin);
    set_env("OPENCODE_BIN_PATH", bin);
    DetachedStartLimits limits;
    limits.plain_wait = 60s;  // a fresh home makes the engine migrate its database first
    auto result = orchestrator_start_detached(
        {workspace, std::nullopt, std::string("run-engine"), std::nullopt, std::nullopt}, limits);
    ASSERT_TRUE(result.ok()) << result.error() << "\n" << testing::read_text(host_dir("run-engine") / "host.log");
    auto server_runs = read_fake_log(root / "server.log");
    ASSERT_FALSE(server_runs.empty());
    std::vector<std::string> argv = server_runs[0]["argv"];
    auto url = std::find(argv.begin(), argv.end(), "--opencode-base-url");
    ASSERT_NE(url, argv.end());
    HttpRequest health;
    health.url = *(url + 1) + "/global/health";
    health.timeout = 5s;
    // Without credentials the engine refuses, proving it is not open to anyone on loopback.
    EXPECT_EQ(http_send(health)->status, 401) << "the engine wants the host's credentials";
    std::string user = server_runs[0]["env"]["QUILLION_OPENCODE_USERNAME"];
    std::string password = server_runs[0]["env"]["QUILLION_OPENCODE_PASSWORD"];
    // The username and password handed to the server are the ones the engine accepts.
    health.headers.emplace_back("Authorization", basic_auth_value(user, password));
    auto answer = http_send(health);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer->status, 200) << answer->body;

    auto record = parse_json(testing::read_text(host_dir("run-engine") / "host.json"));
    ASSERT_TRUE(record.ok());
    // SIGTERM to the recorded host pid must take the engine down as well.
    ASSERT_EQ(::kill((*record)["pid"].get<int>(), SIGTERM), 0);
    EXPECT_TRUE(nothing_left()) << "the engine runs in the workspace and must be gone too";
}

TEST_F(HostStartTest, DetachedHostWithTheRealQuillionServer) {
    auto real = std::string(LANTERNA_BINARY_DIR) + "/quillion-server";
    if (!path_exists(real)) GTEST_SKIP() << "quillion-server is not built yet; the host is covered with a stand-in";
    set_env("QUILLION_SERVER_BIN", std::nullopt);
    auto result =
        orchestrator_start_detached({workspace, std::nullopt, std::string("run-real"), std::nullopt, std::nullopt});
    ASSERT_TRUE(result.ok()) << result.error();
    // The real server issues an owner token; its value is not fixed, so only its presence is
    // checked.
    EXPECT_TRUE(result->owner_token.has_value());
    auto record = parse_json(testing::read_text(host_dir("run-real") / "host.json"));
    ASSERT_TRUE(record.ok());
    ::kill((*record)["pid"].get<int>(), SIGTERM);
    EXPECT_TRUE(nothing_left());
}

}  // namespace
}  // namespace lanterna
