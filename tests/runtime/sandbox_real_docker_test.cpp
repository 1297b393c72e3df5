// Sandboxes against a real Docker daemon and the real image (packaging/sandbox/build-image.sh): the doctor, a
// detached start whose engine answers from inside the container, a stop from outside, a recovery start with the
// same run id, the clean-up and the probe. scripts/test.sh starts a private daemon (scripts/dockerd-test.sh) and
// sets DOCKER_HOST and QUILLION_SANDBOX_NETWORK; without a ready daemon or the image these cases skip and say why.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/crypto.h"
#include "core/env.h"
#include "core/events.h"
#include "core/http_client.h"
#include "core/text.h"
#include "runtime/sidecar_test_fakes.h"
#include "sandbox/detached_start.h"
#include "sandbox/docker_runner.h"
#include "sandbox/sandbox_doctor.h"
#include "sandbox/sandbox_maintenance.h"
#include "support/host_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;

std::string image_name() {
    auto image = env_var("QUILLION_SANDBOX_IMAGE");
    return image && !is_blank(*image) ? trim(*image) : std::string("quillion-sandbox:latest");
}

std::string docker_text(const std::vector<std::string>& args) {
    auto out = run_docker(args, 20s);
    return out ? trim(out->stdout_text) : std::string();
}

std::vector<std::string> container_names() {
    std::vector<std::string> names;
    std::string text = docker_text({"ps", "-a", "--format", "{{.Names}}"});
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = std::min(text.find('\n', start), text.size());
        if (auto line = trim(text.substr(start, end - start)); !line.empty()) names.push_back(line);
        start = end + 1;
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool has(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

class RealDockerSandboxTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        auto doctor = sandbox_doctor();
        if (!doctor.ready) GTEST_SKIP() << "Docker is not ready: " << doctor.error.value_or("no reason given");
        auto image = run_docker({"image", "inspect", "--format", "{{.Id}}", image_name()}, 20s);
        if (!image || image->status != 0)
            GTEST_SKIP() << "the image " << image_name()
                         << " is missing; build it with packaging/sandbox/build-image.sh";
        testing::install_real_sidecar(root, "quillion-orchestrator");
        workspace = (root / "ws").string();
        std::filesystem::create_directories(workspace);
        run_id = "real-" + uuid_v4().substr(0, 8);
        name = sandbox_container_name(run_id);
        ready = true;
    }
    void TearDown() override {
        if (ready) {
            // Whatever a failed case left: its container (which also ends the host inside) and the host here.
            static_cast<void>(run_docker({"rm", "-f", name}, 20s));
            for (int pid : testing::processes_mentioning(root.string())) ::kill(pid, SIGKILL);
        }
        SidecarTest::TearDown();
    }
    Result<DetachedStartResult> start() {
        return orchestrator_start_detached({workspace, std::string("docker"), run_id, token, std::nullopt});
    }
    Result<HttpResponse> get(const std::string& url) {
        auto request = json_get(url);
        request.headers.emplace_back("Authorization", "Bearer " + token);
        request.timeout = 10s;
        return http_send(request);
    }
    bool ready = false;
    std::string workspace;
    std::string run_id;
    std::string name;
    std::string token = "real-docker-client-token-0123456789abcdef";
};

TEST_F(RealDockerSandboxTest, DoctorStartEngineInsideStopRecoverAndCleanUp) {
    auto doctor = sandbox_doctor();
    EXPECT_TRUE(doctor.installed && doctor.daemon_running && doctor.permission_ok);
    EXPECT_TRUE(doctor.server_version.has_value());
    EXPECT_TRUE(doctor.client_version.has_value());

    std::mutex mutex;
    std::vector<Json> events;
    int subscription = subscribe_events([&](const std::string& event, const Json& payload) {
        if (event != kSandboxProgressEvent) return;
        std::lock_guard lock(mutex);
        events.push_back(payload);
    });
    auto started = start();
    unsubscribe_events(subscription);
    ASSERT_TRUE(started.ok()) << started.error() << "\n" << docker_text({"logs", name});
    EXPECT_EQ(started->container_name, std::optional<std::string>(name));
    EXPECT_TRUE(started->owner_token.has_value()) << "the server inside issues an owner token";
    std::vector<std::string> stages;
    for (const auto& e : events) stages.push_back(e["stage"]);
    EXPECT_TRUE(has(stages, "docker.config"));
    EXPECT_EQ(stages.back(), "lanterna.healthy");
    EXPECT_FALSE(has(stages, "docker.inspect")) << "a real daemon gives no probe error";

    // The container is Docker's, labelled with the run id, and the engine runs in it.
    EXPECT_EQ(docker_text({"inspect", "-f", "{{.State.Status}}", name}), "running");
    EXPECT_EQ(docker_text({"inspect", "-f", "{{index .Config.Labels \"quillion.run-id\"}}", name}), run_id);
    EXPECT_NE(docker_text({"top", name}).find("opencode"), std::string::npos) << docker_text({"top", name});

    // The engine inside answers through the server's proxy, in the workspace bound at the same path.
    auto listed = get(started->quillion_url + "/workspaces");
    ASSERT_TRUE(listed.ok()) << listed.error();
    ASSERT_EQ(listed->status, 200) << listed->body;
    Json items = Json::parse(listed->body)["items"];
    ASSERT_FALSE(items.empty()) << listed->body;
    std::string id = items[0]["id"];
    EXPECT_EQ(items[0]["opencode"]["directory"], workspace);
    auto sessions = get(started->quillion_url + "/w/" + id + "/opencode/session");
    ASSERT_TRUE(sessions.ok()) << sessions.error();
    EXPECT_EQ(sessions->status, 200) << sessions->body;
    EXPECT_TRUE(Json::parse(sessions->body).is_array()) << sessions->body;
    auto stranger = json_get(started->quillion_url + "/workspaces");
    auto refused = http_send(stranger);
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused->status, 401) << "the server in the container checks its callers";

    // Stopped from outside: the container exits and the server is gone.
    auto stopped = sandbox_stop("  " + name + " ");
    ASSERT_TRUE(stopped.ok()) << stopped.error();
    EXPECT_EQ((*stopped)["ok"], true) << stopped->dump();
    EXPECT_EQ(docker_text({"inspect", "-f", "{{.State.Status}}", name}), "exited");
    EXPECT_FALSE(get(started->quillion_url + "/health").ok());

    // Recovery starts the same run again: the stopped container of that name makes way for the new one.
    auto again = start();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->container_name, std::optional<std::string>(name));
    auto health = get(again->quillion_url + "/health");
    ASSERT_TRUE(health.ok()) << health.error();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(docker_text({"inspect", "-f", "{{.State.Status}}", name}), "running");

    // The clean-up removes it (running or not) and nothing of Lanterna's is left.
    auto cleaned = sandbox_cleanup_quillion_containers();
    ASSERT_TRUE(cleaned.ok()) << cleaned.error();
    EXPECT_TRUE(has((*cleaned)["removed"].get<std::vector<std::string>>(), name)) << cleaned->dump();
    EXPECT_TRUE((*cleaned)["errors"].empty()) << cleaned->dump();
    EXPECT_FALSE(has(container_names(), name));
    auto gone = sandbox_remove(name);
    ASSERT_TRUE(gone.ok()) << gone.error();
    EXPECT_EQ((*gone)["ok"], true) << "removing what is already gone is no failure: " << gone->dump();
}

TEST_F(RealDockerSandboxTest, ProbeStartsInspectsAndLeavesNothingBehind) {
    auto before = container_names();
    Json report = sandbox_debug_probe();
    EXPECT_EQ(report["ready"], true);
    EXPECT_TRUE(report["error"].is_null()) << report["error"];
    ASSERT_FALSE(report["detachedHost"].is_null()) << report.dump();
    std::string probe = report["cleanup"]["containerName"];
    EXPECT_TRUE(starts_with(probe, "quillion-orchestrator-probe-"));
    EXPECT_EQ(report["dockerInspect"]["status"], 0);
    EXPECT_NE(report["dockerInspect"]["stdout"].get<std::string>().find("\"Running\": true"), std::string::npos);
    EXPECT_EQ(report["dockerLogs"]["status"], 0);
    // The host reports on its standard error, which `docker logs` passes on as such; its "ready" line may come
    // only after the probe has read the logs, so the start line is what is certain to be there.
    std::string logs =
        report["dockerLogs"]["stdout"].get<std::string>() + report["dockerLogs"]["stderr"].get<std::string>();
    EXPECT_NE(logs.find("quillion-server started"), std::string::npos) << report["dockerLogs"].dump();
    EXPECT_EQ(report["cleanup"]["containerRemoved"], true);
    EXPECT_EQ(report["cleanup"]["workspaceRemoved"], true);
    EXPECT_TRUE(report["cleanup"]["errors"].empty()) << report["cleanup"].dump();
    EXPECT_FALSE(std::filesystem::exists(report["workspacePath"].get<std::string>()));
    EXPECT_EQ(container_names(), before) << "the probe removed its container";
}

}  // namespace
}  // namespace lanterna
