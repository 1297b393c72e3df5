/*
 * Exercises the sandbox commands inside a temporary case root, first as pure rules (container
 * names, backend detection, host arguments, redaction, timeout text and stop-name checks), then as
 * Docker stop, removal, clean-up, detached starts and the debug probe, all run through scripted
 * docker programs. SandboxTest builds on SidecarTest: it links the real orchestrator into
 * build/sidecars and points the server, engine and docker variables at scripts under the root, so
 * each case can read what ran from the fake logs. EventLog collects progress events for its
 * lifetime so a case can check stages and payloads. TearDown kills every process whose command
 * line mentions the root, because detached hosts keep running after the start returns.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <vector>

#include "core/events.h"
#include "core/files.h"
#include "core/text.h"
#include "runtime/sidecar_test_fakes.h"
#include "sandbox/detached_start.h"
#include "sandbox/redaction.h"
#include "sandbox/sandbox_maintenance.h"
#include "support/host_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::read_fake_log;
using testing::write_fake_sidecar;
using testing::write_script;

// Collects the progress events sent while it lives.
class EventLog {
public:
    // Subscribes in the constructor, so every event sent before the case looks is kept. The
    // callback drops everything but kSandboxProgressEvent and locks the mutex, since events can be
    // delivered while the case is reading.
    EventLog() {
        token_ = subscribe_events([this](const std::string& name, const Json& payload) {
            if (name != kSandboxProgressEvent) return;
            std::lock_guard lock(mutex_);
            events_.push_back(payload);
        });
    }
    // Unsubscribing with the stored token ends collection; the callback captures this, so the
    // subscription must not outlive the object.
    ~EventLog() { unsubscribe_events(token_); }
    // Copies the vector under the lock, so callers can iterate while new events keep arriving.
    std::vector<Json> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Lists the stages in arrival order; this relies on every progress payload carrying a "stage"
    // string.
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e["stage"]);
        return out;
    }
    // Returns the earliest event with that stage, or a null Json when none matched, which callers
    // test with is_null().
    Json first(const std::string& stage) {
        for (const auto& e : events())
            if (e["stage"] == stage) return e;
        return nullptr;
    }

private:
    // Token from subscribe_events, kept only so the destructor can unsubscribe.
    int token_ = 0;
    std::mutex mutex_;
    std::vector<Json> events_;
};

// The detached host is the real orchestrator program; the engine, the quillion-server and (for the container
// cases) docker are stand-ins.
class SandboxTest : public testing::SidecarTest {
protected:
    // SidecarTest::SetUp must run first because it creates the root and makes it the working
    // directory before anything is linked or written under it. The unset variables keep the outer
    // environment from changing which engine mode, image, network or docker binary the code picks.
    void SetUp() override {
        SidecarTest::SetUp();
        testing::install_real_sidecar(root, "quillion-orchestrator");
        auto server = write_fake_sidecar(root, "quillion-server", testing::kFakeServer);
        auto engine = testing::write_program(root / "bin" / "opencode", testing::kFakeEngine);
        set_env("QUILLION_SERVER_BIN", server.string());
        set_env("OPENCODE_BIN_PATH", engine.string());
        set_env("FAKE_ENGINE_LOG", std::nullopt);
        set_env("FAKE_ENGINE_MODE", std::nullopt);
        // Points FAKE_CONTAINER_PATH at the same build/sidecars directory that holds the linked
        // host and the fake server.
        set_env("FAKE_CONTAINER_PATH", (root / "build" / "sidecars").string());
        set_env("QUILLION_SANDBOX_IMAGE", std::nullopt);
        set_env("QUILLION_SANDBOX_NETWORK", std::nullopt);
        // fake_docker is the default docker script and answers according to $FAKE_DOCKER.
        // container_docker is swapped in through QUILLION_DOCKER_BIN by the cases that need the
        // container's command actually run.
        fake_docker = write_script(root / "bin" / "fake-docker", testing::kFakeDocker).string();
        container_docker = testing::write_program(root / "bin" / "docker", testing::kFakeContainerDocker).string();
        set_env("QUILLION_DOCKER_BIN", fake_docker);
        set_env("QUILLN_DOCKER_BIN", std::nullopt);
        set_env("DOCKER_BIN", std::nullopt);
        set_env("FAKE_DOCKER", std::nullopt);
        std::filesystem::create_directories(root / "ws");
    }
    void TearDown() override {
        // Detached hosts outlive their start: stop them (and what they run) the way their owner would.
        for (int pid : testing::processes_mentioning(root.string())) ::kill(pid, SIGTERM);
        // wait_until allows up to 10 s for the SIGTERMs to take effect. Anything still mentioning
        // the root then gets SIGKILL, so the next case starts clean, and the expectation records
        // that SIGTERM alone was not enough.
        bool stopped = testing::wait_until([&] { return testing::processes_mentioning(root.string()).empty(); });
        for (int pid : testing::processes_mentioning(root.string())) ::kill(pid, SIGKILL);
        EXPECT_TRUE(stopped) << "a host or one of its children ignored SIGTERM";
        SidecarTest::TearDown();
    }
    // Splits root/fake.log.docker, to which the docker script appends one line of arguments per
    // call, into those lines in call order.
    std::vector<std::string> docker_calls() {
        std::vector<std::string> lines;
        std::string text = testing::read_text(root / "fake.log.docker");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    std::string fake_docker;
    std::string container_docker;  // runs the container's command here
};

// Each character outside the allowed set becomes '-', so "My run/1" gives "My-run-1". A
// 30-character run id keeps only its first 24 characters, and 'é', two UTF-8 bytes, gives two
// dashes. Backend matching accepts "Docker " with its capital and trailing blank. The host
// arguments grow from 12 to 14 when the docker flag adds "--sandbox docker".
TEST(SandboxRulesTest, ContainerNamesAndBackend) {
    EXPECT_EQ(sandbox_container_name("My run/1"), "quillion-orchestrator-My-run-1");
    EXPECT_EQ(sandbox_container_name("abcdefghijklmnopqrstuvwxyz0123"),
              "quillion-orchestrator-abcdefghijklmnopqrstuvwx");
    EXPECT_EQ(sandbox_container_name("é"), "quillion-orchestrator---") << "each byte of a non-ASCII character";
    EXPECT_TRUE(is_docker_backend(std::string("Docker ")));
    EXPECT_FALSE(is_docker_backend(std::string("podman")));
    EXPECT_FALSE(is_docker_backend(std::nullopt));
    EXPECT_EQ(detached_host_args("/w", 9, "r", false).size(), 12u);
    EXPECT_EQ(detached_host_args("/w", 9, "r", true),
              (std::vector<std::string>{"start", "--workspace", "/w", "--approval", "auto", "--zudivodu-rozaza", "true",
                                        "--detach", "--quillion-port", "9", "--run-id", "r", "--sandbox", "docker"}));
}

// These cases fix which keys count as secret. " Token ", "hostToken" and the exact upper-case
// variable names are redacted, while "QUILLION_HOST_token", "tokens" and "OTHER_TOKEN" pass
// unchanged, so any change to the matcher must keep every outcome here. Redaction also reaches
// objects inside arrays and leaves numbers and bare array strings alone.
TEST(SandboxRulesTest, RedactionTable) {
    Json payload = Json::parse(R"({
        "hostToken": "a", " Token ": "b", "QUILLION_HOST_TOKEN": "c", "QUILLION_HOST_token": "d",
        "OPENCODE_SERVER_PASSWORD": "e", "DEN_USERNAME_X": "f", "Authorization": "g", "tokens": "h",
        "nested": [{"opencodePassword": "i", "ok": 1}, "plain"], "OTHER_TOKEN": "j"})");
    Json r = redact_payload(payload);
    for (const char* key :
         {"hostToken", " Token ", "QUILLION_HOST_TOKEN", "OPENCODE_SERVER_PASSWORD", "DEN_USERNAME_X", "Authorization"})
        EXPECT_EQ(r[key], "[REDACTED]") << key;
    EXPECT_EQ(r["QUILLION_HOST_token"], "d");
    EXPECT_EQ(r["tokens"], "h");
    EXPECT_EQ(r["OTHER_TOKEN"], "j");
    EXPECT_EQ(r["nested"][0]["opencodePassword"], "[REDACTED]");
    EXPECT_EQ(r["nested"][0]["ok"], 1);
    EXPECT_EQ(r["nested"][1], "plain");
}

// A missing last error prints "none" and a missing container state prints "unknown". The
// container_probe_error field is added only when a probe error is given.
TEST(SandboxRulesTest, TimeoutText) {
    EXPECT_EQ(
        detached_timeout_text(12000, "http://127.0.0.1:5", std::string("HTTP 503"), std::nullopt, std::nullopt),
        "Timed out waiting for Lanterna server (stage=lanterna.healthcheck, elapsed_ms=12000, url=http://127.0.0.1:5, "
        "last_error=HTTP 503, container_state=unknown)");
    EXPECT_EQ(
        detached_timeout_text(1, "u", std::nullopt, std::string("running"), std::string("boom")),
        "Timed out waiting for Lanterna server (stage=lanterna.healthcheck, elapsed_ms=1, url=u, last_error=none, "
        "container_state=running, container_probe_error=boom)");
}

// A null error marks a name that must pass and come back trimmed; every other case must fail with
// exactly that message. The bare prefix without its trailing '-' is refused just like an unrelated
// name.
TEST(SandboxRulesTest, StopNameRules) {
    struct Case {
        const char* name;
        const char* error;
    };
    const Case cases[] = {
        {"  quillion-orchestrator-abc.1_x  ", nullptr},
        {"   ", "containerName is required"},
        {"quillion-orchestrator-a;rm", "containerName contains invalid characters"},
        {"postgres", "Refusing to stop container: expected name starting with 'quillion-orchestrator-'"},
        {"quillion-orchestrator", "Refusing to stop container: expected name starting with 'quillion-orchestrator-'"},
    };
    for (const auto& c : cases) {
        auto r = validate_sandbox_container_name(c.name);
        if (!c.error) {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(*r, trim(c.name));
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
    // Candidates come from ps output: each line is trimmed, duplicates collapse and the list is
    // sorted. "quillion-orchestratorx" and "unrelated" are dropped, while "quilln-b" and
    // "quillion-dev-c" are kept.
    EXPECT_EQ(
        quillion_container_candidates(
            "quillion-orchestrator-a1\nquillion-orchestratorx\nquilln-b\nunrelated\n quillion-dev-c \nquilln-b\n"),
        (std::vector<std::string>{"quillion-dev-c", "quillion-orchestrator-a1", "quilln-b"}));
}

// Runs on the default docker script. Its stop echoes the name back, and its rm fails for quilln-b,
// quillion-orchestrator-gone and quillion-orchestrator-stuck, each with a different stderr.
TEST_F(SandboxTest, StopAndCleanUpGoThroughDocker) {
    auto stopped = sandbox_stop(" quillion-orchestrator-r1 ");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    // The stop result carries docker's exit status and output, with the name trimmed before it
    // reached docker.
    EXPECT_EQ(stopped->dump(), R"({"ok":true,"status":0,"stdout":"quillion-orchestrator-r1\n","stderr":""})");
    EXPECT_EQ(sandbox_stop("quillion-orchestrator-;x").error(), "containerName contains invalid characters");
    // Only one line is logged because the name with ';' was refused before docker ran.
    EXPECT_EQ(docker_calls(), (std::vector<std::string>{"stop quillion-orchestrator-r1"}))
        << "rejected names never reach Docker";

    // Removal: the same name rules; a container already gone counts as removed, another failure does not.
    EXPECT_EQ(sandbox_remove("unrelated").error(),
              "Refusing to remove container: expected name starting with 'quillion-orchestrator-'");
    EXPECT_EQ(sandbox_remove("quillion-orchestrator-a b").error(), "containerName contains invalid characters");
    struct RemoveCase {
        std::string name;
        bool ok;
    };
    // Every removal returns a successful Result; only its inner "ok" tells a failed rm apart. "No
    // such container" for the gone name counts as removed, while the busy-device error for the
    // stuck name does not.
    for (const auto& c : std::vector<RemoveCase>{{"quillion-orchestrator-r1", true},
                                                 {"quillion-orchestrator-gone", true},
                                                 {"quillion-orchestrator-stuck", false}}) {
        auto removed = sandbox_remove(c.name);
        ASSERT_TRUE(removed.ok()) << removed.error();
        EXPECT_EQ((*removed)["ok"], c.ok) << c.name << " " << removed->dump();
    }
    auto calls = docker_calls();
    // Skips the first call, the stop above, because the docker log grows across the whole case.
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()),
              (std::vector<std::string>{"rm -f quillion-orchestrator-r1", "rm -f quillion-orchestrator-gone",
                                        "rm -f quillion-orchestrator-stuck"}));

    // Clean-up tries rm on each candidate and reports a failure per name, with exit status and
    // stderr, instead of failing the whole call. quilln-b is tried once even though ps listed it
    // twice.
    auto report = sandbox_cleanup_quillion_containers();
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_EQ(
        report->dump(),
        R"({"candidates":["quillion-dev-c","quillion-orchestrator-a1","quilln-b"],"removed":["quillion-dev-c","quillion-orchestrator-a1"],"errors":["quilln-b: exit 1: removal of container quilln-b is already in progress"]})");
    // Only a failing ps makes the whole clean-up an error, and the message carries its status and
    // stderr.
    set_env("FAKE_DOCKER", "ps-fails");
    EXPECT_EQ(sandbox_cleanup_quillion_containers().error(), "docker ps -a failed (status 1): ps broke");
}

// With no backend the host runs directly, sandboxBackend and sandboxRunId stay null, and the
// blanks around the workspace and the token are trimmed before use.
TEST_F(SandboxTest, DetachedStartWithoutDockerReportsStagesAndOwnerToken) {
    EventLog log;
    // Fields in order: workspace path, sandbox backend, run id, client token, and a last field
    // left empty in every case here.
    DetachedStartArgs args{"  " + (root / "ws").string() + " ", std::nullopt, std::string("run-1"),
                           std::string(" client-t "), std::nullopt};
    auto result = orchestrator_start_detached(args);
    ASSERT_TRUE(result.ok()) << result.error();
    auto j = to_json(*result);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The expected list fixes both which keys the result has and the order it gives them in.
    EXPECT_EQ(keys, (std::vector<std::string>{"quillionUrl", "token", "ownerToken", "hostToken", "port",
                                              "sandboxBackend", "sandboxRunId", "sandboxContainerName"}));
    EXPECT_EQ(j["token"], "client-t");
    // "owner-1" is the fake server's default reply to /tokens. The host token is 36 characters
    // long, the usual text length of a UUID.
    EXPECT_EQ(j["ownerToken"], "owner-1");
    EXPECT_EQ(j["hostToken"].get<std::string>().size(), 36u);
    EXPECT_TRUE(j["sandboxBackend"].is_null());
    EXPECT_TRUE(j["sandboxRunId"].is_null());

    auto stages = log.stages();
    // At least four stages: the first three are fixed and the last is lanterna.healthy, with any
    // number of waiting events between them.
    ASSERT_GE(stages.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(stages.begin(), stages.begin() + 3),
              (std::vector<std::string>{"init", "spawn.config", "spawned"}));
    EXPECT_EQ(stages.back(), "lanterna.healthy");
    auto init = log.first("init");
    EXPECT_EQ(init["runId"], "run-1");
    EXPECT_EQ(init["message"], "Starting sandbox...");
    EXPECT_EQ(init["payload"]["sandboxBackend"], "none");
    EXPECT_TRUE(init["payload"]["containerName"].is_null());
    auto spawn = log.first("spawn.config");
    EXPECT_EQ(spawn["payload"]["command"], "sidecar:quillion-orchestrator");
    // 12 matches detached_host_args without the docker flag, as checked in the rules test.
    EXPECT_EQ(spawn["payload"]["argCount"], 12);
    EXPECT_EQ(spawn["payload"]["hasDockerOverrides"], true);

    // The quillion-server the host started.
    auto runs = read_fake_log(log_path());
    // runs[0] is the fake server's start line and runs[1] the /tokens request the host sent. The
    // fake engine logs nowhere here because FAKE_ENGINE_LOG is unset.
    ASSERT_GE(runs.size(), 2u);
    EXPECT_EQ(runs[0]["env"]["QUILLION_TOKEN"], "client-t");
    std::vector<std::string> argv = runs[0]["argv"];
    auto workspace = std::find(argv.begin(), argv.end(), "--workspace");
    ASSERT_NE(workspace, argv.end());
    EXPECT_EQ(*(workspace + 1), (root / "ws").string());
    // The host asks for an owner-scoped token and proves itself with the same host token it
    // reports to the caller.
    EXPECT_EQ(runs[1]["body"], R"({"scope":"owner","label":"Lanterna detached owner token"})");
    EXPECT_EQ(runs[1]["hostHeader"], j["hostToken"]);
}

// container_docker replaces the default script so the docker run actually starts the host. "Docker
// " is accepted as the docker backend, and run id "a b/c" yields the container suffix "a-b-c".
TEST_F(SandboxTest, DetachedStartWithDockerProbesTheContainer) {
    set_env("QUILLION_DOCKER_BIN", container_docker);
    EventLog log;
    DetachedStartArgs args{(root / "ws").string(), std::string("Docker "), std::string("a b/c"), std::nullopt,
                           std::nullopt};
    auto result = orchestrator_start_detached(args);
    ASSERT_TRUE(result.ok()) << result.error();
    auto j = to_json(*result);
    EXPECT_EQ(j["sandboxBackend"], "docker");
    EXPECT_EQ(j["sandboxRunId"], "a b/c");
    EXPECT_EQ(j["sandboxContainerName"], "quillion-orchestrator-a-b-c");
    auto config = log.first("docker.config");
    ASSERT_FALSE(config.is_null());
    EXPECT_EQ(config["payload"]["resolvedDockerBin"], container_docker);
    EXPECT_EQ(config["payload"]["hasQuillionDockerBinOverride"], true);
    EXPECT_EQ(config["payload"]["hasDockerBinOverride"], false);
    // The host may answer before the second probe (1.5 s on) sees its container; a state seen is "running".
    auto container = log.first("docker.container");
    if (!container.is_null()) {
        EXPECT_EQ(container["message"], "Sandbox container: running");
    }
    EXPECT_TRUE(log.first("docker.inspect").is_null()) << "a container not yet created is no probe error";
    // 14 arguments: the plain 12 plus "--sandbox docker".
    EXPECT_EQ(log.first("spawn.config")["payload"]["argCount"], 14);
    auto calls = docker_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "inspect -f {{.State.Status}} quillion-orchestrator-a-b-c"),
              calls.end());
    // Exactly one run -d for this name, so the start never launches the container twice.
    EXPECT_EQ(std::count_if(
                  calls.begin(), calls.end(),
                  [](const std::string& c) { return starts_with(c, "run -d --name quillion-orchestrator-a-b-c "); }),
              1);
}

// FAKE_MODE=unhealthy makes the fake server answer /health with 503, so the start waits out
// plain_wait and fails with the timeout text. Without a docker backend the container state stays
// unknown.
TEST_F(SandboxTest, DetachedStartTimesOutWithTheLastError) {
    set_env("FAKE_MODE", "unhealthy");
    EventLog log;
    DetachedStartLimits limits;
    limits.plain_wait = 10s;  // time for the host, its engine and its server to come up and answer 503
    auto result = orchestrator_start_detached(
        {(root / "ws").string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt}, limits);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(
        starts_with(result.error(), "Timed out waiting for Lanterna server (stage=lanterna.healthcheck, elapsed_ms="))
        << result.error();
    EXPECT_TRUE(ends_with(result.error(), ", last_error=HTTP 503, container_state=unknown)")) << result.error();
    // The error event repeats the returned text, so a listener sees the same reason as the caller.
    auto error = log.first("error");
    ASSERT_FALSE(error.is_null());
    EXPECT_EQ(error["message"], "Sandbox failed to start.");
    EXPECT_EQ(error["payload"]["error"], result.error());
    auto waiting = log.first("lanterna.waiting");
    ASSERT_FALSE(waiting.is_null());
    // Plain starts run no container probe, so the waiting payload carries no probe error.
    EXPECT_TRUE(waiting["payload"]["containerProbeError"].is_null());
}

// A blank workspace is refused before anything is spawned. Removing the orchestrator link from
// build/sidecars makes the launch itself fail, which is reported both in the error and as a
// spawn.error event.
TEST_F(SandboxTest, DetachedStartFailures) {
    EXPECT_EQ(orchestrator_start_detached({"  ", std::nullopt, std::nullopt, std::nullopt, std::nullopt}).error(),
              "workspacePath is required");
    std::filesystem::remove(root / "build" / "sidecars" / "quillion-orchestrator");
    EventLog log;
    auto result =
        orchestrator_start_detached({(root / "ws").string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(starts_with(result.error(), "Failed to start quillion orchestrator: ")) << result.error();
    auto error = log.first("spawn.error");
    ASSERT_FALSE(error.is_null());
    EXPECT_EQ(error["message"], "Failed to launch sandbox host.");
}

// With the daemon down the probe still returns a full report: ready is false, the error is the
// daemon's stderr, there is no container to remove, and the temporary workspace is deleted.
TEST_F(SandboxTest, ProbeWithDockerDownCleansUpAndReportsTheDoctor) {
    set_env("FAKE_DOCKER", "down");
    auto report = sandbox_debug_probe();
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    // Fixes every report key and its order, including the fields that stay empty when Docker is
    // down.
    EXPECT_EQ(keys, (std::vector<std::string>{"startedAt", "finishedAt", "runId", "workspacePath", "ready", "doctor",
                                              "detachedHost", "dockerInspect", "dockerLogs", "cleanup", "error"}));
    EXPECT_EQ(report["ready"], false);
    EXPECT_EQ(report["error"],
              "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?");
    EXPECT_TRUE(starts_with(report["runId"].get<std::string>(), "probe-"));
    EXPECT_EQ(
        report["cleanup"].dump(),
        R"({"containerName":null,"containerRemoved":false,"removeResult":null,"workspaceRemoved":true,"errors":[]})");
    EXPECT_FALSE(path_exists(report["workspacePath"].get<std::string>()));
}

// With the container docker, the probe starts a detached host under a generated run id, inspects
// its container and reads its logs, then removes it with rm -f as the last docker call.
TEST_F(SandboxTest, ProbeWithDockerReadyStartsInspectsAndRemoves) {
    set_env("QUILLION_DOCKER_BIN", container_docker);
    auto report = sandbox_debug_probe();
    EXPECT_EQ(report["ready"], true);
    EXPECT_TRUE(report["error"].is_null()) << report["error"];
    std::string run_id = report["runId"];
    // The container name is derived from the run id with the same rule the probe uses.
    std::string name = sandbox_container_name(run_id);
    EXPECT_EQ(report["detachedHost"]["sandboxContainerName"], name);
    EXPECT_EQ(report["dockerInspect"]["stdout"], "[{\"Id\":\"abc\"}]\n");
    EXPECT_EQ(report["dockerLogs"]["status"], 0);
    EXPECT_EQ(report["cleanup"]["containerName"], name);
    EXPECT_EQ(report["cleanup"]["containerRemoved"], true);
    EXPECT_EQ(report["cleanup"]["workspaceRemoved"], true);
    auto calls = docker_calls();
    EXPECT_EQ(calls.back(), "rm -f " + name);
}

}  // namespace
}  // namespace lanterna
