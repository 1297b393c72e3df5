#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "runtime/sidecar_test_fakes.h"

namespace lanterna {
namespace {

using testing::read_fake_log;

// Drives `lanterna invoke -` from a script in the case root (where the fake sidecars are) and returns its lines.
class InvokeScriptTest : public testing::SidecarTest {
protected:
    std::vector<Json> run_script(const std::string& script) {
        const char* bin = std::getenv("LANTERNA_BIN");
        EXPECT_NE(bin, nullptr);
        testing::write_text(root / "script.jsonl", script);
        std::string command = "cd '" + root.string() + "' && '" + (bin ? bin : "lanterna") +
                              "' invoke - < script.jsonl > out.jsonl 2> err.txt";
        EXPECT_EQ(testing::run_shell(command), 0) << testing::read_text(root / "err.txt");
        std::vector<Json> lines;
        std::string text = testing::read_text(root / "out.jsonl");
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            if (end > start) lines.push_back(Json::parse(text.substr(start, end - start)));
            start = end + 1;
        }
        return lines;
    }
};

TEST_F(InvokeScriptTest, RouterStartCrashRestartStop) {
    testing::write_fake_sidecar(root, "zudivodu-rozaza", testing::kFakeRouter);
    std::filesystem::create_directories(root / "ws");
    set_env("FAKE_MODE", "crash-once");
    set_env("FAKE_DELAY", "0.3");
    std::string ws = (root / "ws").string();
    auto lines =
        run_script(R"({"command":"opencodeRouter_start","args":{}})"
                   "\n"
                   R"({"command":"opencodeRouter_start","args":{"workspacePath":")" +
                   ws +
                   R"(","opencodeUrl":"  ","opencodeUsername":null,"opencodePassword":null,"healthPort":null}})"
                   "\n"
                   R"({"sleepMs":2500})"
                   "\n"
                   R"({"command":"opencodeRouter_info"})"
                   "\n"
                   R"({"command":"opencodeRouter_stop"})"
                   "\n"
                   R"({"command":"opencodeRouter_info"})"
                   "\n");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["error"],
              "invalid args `workspacePath` for command `opencodeRouter_start`: command opencodeRouter_start missing "
              "required key workspacePath");
    const Json& started = lines[1]["ok"];
    ASSERT_TRUE(started.is_object()) << lines[1];
    EXPECT_EQ(started["running"], true);
    EXPECT_EQ(started["workspacePath"], ws);
    EXPECT_EQ(started["opencodeUrl"], "  ");

    const Json& after_crash = lines[2]["ok"];
    EXPECT_EQ(after_crash["running"], true) << "restarted one second after the crash";
    EXPECT_NE(after_crash["pid"], started["pid"]);
    EXPECT_EQ(after_crash["healthPort"], started["healthPort"]);
    EXPECT_EQ(after_crash["version"], "zudivodu-rozaza 0.3.1");

    EXPECT_EQ(
        lines[3]["ok"].dump(),
        R"({"running":false,"version":null,"workspacePath":null,"opencodeUrl":null,"healthPort":null,"pid":null,"lastStdout":null,"lastStderr":null})");
    EXPECT_EQ(lines[4]["ok"]["running"], false);
    EXPECT_EQ(lines[4]["ok"]["workspacePath"], "/work/dir") << "filled from the program's status";

    int serves = 0;
    for (const auto& run : read_fake_log(log_path()))
        if (run["argv"][0] == "serve") {
            ++serves;
            EXPECT_EQ(run["argv"].size(), 2u) << "a blank URL adds no --opencode-url";
        }
    EXPECT_EQ(serves, 2);
}

TEST_F(InvokeScriptTest, SandboxDoctorAnswerAndStopRefusal) {
    auto fake = testing::write_script(root / "bin" / "docker", testing::kFakeDocker);
    set_env("QUILLION_DOCKER_BIN", fake.string());
    set_env("FAKE_DOCKER", "down");
    auto lines = run_script(R"({"command":"sandbox_doctor"})"
                            "\n"
                            R"({"command":"sandbox_stop","args":{"containerName":"redis"}})"
                            "\n");
    ASSERT_EQ(lines.size(), 2u);
    Json report = lines[0]["ok"];
    EXPECT_EQ(report["debug"]["candidates"][0], fake.string());
    report["debug"]["candidates"] = Json::array();
    EXPECT_EQ(
        report.dump(),
        R"({"installed":true,"daemonRunning":false,"permissionOk":true,"ready":false,"clientVersion":"Docker version 24.0.7, build afdd53b","serverVersion":null,"error":"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?","debug":{"candidates":[],"selectedBin":")" +
            fake.string() +
            R"(","versionCommand":{"status":0,"stdout":"Docker version 24.0.7, build afdd53b","stderr":""},"infoCommand":{"status":1,"stdout":"","stderr":"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"}}})");
    EXPECT_EQ(lines[1]["error"], "Refusing to stop container: expected name starting with 'quillion-orchestrator-'");
}

}  // namespace
}  // namespace lanterna
