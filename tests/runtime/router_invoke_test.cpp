/*
 * Runs the lanterna binary named by LANTERNA_BIN in `invoke -` mode, feeding it a JSON-lines
 * script through a shell and parsing each output line back into Json. The replies to router start,
 * crash-restart, info, status, config and stop commands, and to the sandbox doctor and stop
 * commands, are checked two ways: against the runs logged by the scripted sidecar and against
 * exact JSON dumps. Environment variables set through set_env steer how the scripted programs
 * behave.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/json.h"
#include "core/text.h"
#include "runtime/sidecar_test_fakes.h"

namespace lanterna {
namespace {

using testing::read_fake_log;

// Drives `lanterna invoke -` from a script in the case root (where the fake sidecars are) and returns its lines.
class InvokeScriptTest : public testing::SidecarTest {
protected:
    // `beside_no_sidecars`: runs a link of `lanterna` from a folder of the case, so the helper programs built beside
    // the real one are not found first and the case's stand-ins in build/sidecars are.
    std::vector<Json> run_script(const std::string& script, bool beside_no_sidecars = false) {
        // A missing LANTERNA_BIN fails the test but still runs the command, using plain `lanterna`
        // from PATH.
        const char* real_bin = std::getenv("LANTERNA_BIN");
        EXPECT_NE(real_bin, nullptr);
        std::string linked;
        if (real_bin && beside_no_sidecars) {
            auto target = root / "app" / "lanterna";
            std::filesystem::create_directories(target.parent_path());
            std::error_code ec;
            // A hard link keeps the program's own path inside the case folder. When linking fails,
            // for example across file systems, a copy is made instead, and any error from the copy
            // fails the test.
            std::filesystem::create_hard_link(real_bin, target, ec);
            if (ec) std::filesystem::copy_file(real_bin, target, ec);
            EXPECT_FALSE(ec) << ec.message();
            linked = target.string();
        }
        // linked stays empty unless the link or copy branch ran, so bin falls back to the real
        // binary.
        const char* bin = linked.empty() ? real_bin : linked.c_str();
        testing::write_text(root / "script.jsonl", script);
        // Output and errors go to files in the root, so stderr can be shown when the exit status
        // is not zero.
        std::string command = "cd '" + root.string() + "' && '" + (bin ? bin : "lanterna") +
                              "' invoke - < script.jsonl > out.jsonl 2> err.txt";
        EXPECT_EQ(testing::run_shell(command), 0) << testing::read_text(root / "err.txt");
        std::vector<Json> lines;
        std::string text = testing::read_text(root / "out.jsonl");
        std::size_t start = 0;
        // Splits on newlines and skips empty lines. Each remaining line must parse as JSON, and
        // the last line needs no trailing newline.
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
    // With crash-once the first serve run is expected to crash. The 2500 ms sleep leaves room for
    // the crash plus the one-second restart delay.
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
                       "\n",
                   true);
    // Six script lines give five replies, because the sleepMs step writes nothing.
    ASSERT_EQ(lines.size(), 5u);
    // The first start has empty args, so argument checking rejects it and no serve run is logged
    // for it.
    EXPECT_EQ(lines[0]["error"],
              "invalid args `workspacePath` for command `opencodeRouter_start`: command opencodeRouter_start missing "
              "required key workspacePath");
    const Json& started = lines[1]["ok"];
    ASSERT_TRUE(started.is_object()) << lines[1];
    EXPECT_EQ(started["running"], true);
    EXPECT_EQ(started["workspacePath"], ws);
    // The start reply echoes the blank URL unchanged, although no --opencode-url is passed for it.
    EXPECT_EQ(started["opencodeUrl"], "  ");

    const Json& after_crash = lines[2]["ok"];
    EXPECT_EQ(after_crash["running"], true) << "restarted one second after the crash";
    EXPECT_NE(after_crash["pid"], started["pid"]);
    EXPECT_EQ(after_crash["healthPort"], started["healthPort"]);
    EXPECT_EQ(after_crash["version"], "zudivodu-rozaza 0.3.1");

    // The stop reply is the cleared snapshot: every field is null and running is false.
    EXPECT_EQ(
        lines[3]["ok"].dump(),
        R"({"running":false,"version":null,"workspacePath":null,"opencodeUrl":null,"healthPort":null,"pid":null,"lastStdout":null,"lastStderr":null})");
    EXPECT_EQ(lines[4]["ok"]["running"], false);
    EXPECT_EQ(lines[4]["ok"]["workspacePath"], "/work/dir") << "filled from the program's status";

    // Two serve runs are logged, the first start and its restart. Each has only the subcommand and
    // the workspace path.
    int serves = 0;
    for (const auto& run : read_fake_log(log_path()))
        if (run["argv"][0] == "serve") {
            ++serves;
            EXPECT_EQ(run["argv"].size(), 2u) << "a blank URL adds no --opencode-url";
        }
    EXPECT_EQ(serves, 2);
}

TEST_F(InvokeScriptTest, RouterCommandsWithTheRealProgram) {
    // This case uses the real router program, so the replies come from its own config and status
    // handling.
    testing::install_real_sidecar(root, "zudivodu-rozaza");
    std::filesystem::create_directories(root / "ws");
    std::string ws = (root / "ws").string();
    auto lines = run_script(
        R"({"command":"opencodeRouter_config_set","args":{"key":"wechat.baseUrl","value":"http://127.0.0.1:9"}})"
        "\n"
        R"({"command":"opencodeRouter_config_set","args":{"key":"telegram.token","value":"x"}})"
        "\n"
        R"({"command":"opencodeRouter_start","args":{"workspacePath":")" +
        ws +
        R"(","opencodeUrl":" http://127.0.0.1:4096 ","opencodeUsername":null,"opencodePassword":null,"healthPort":null}})"
        "\n"
        R"({"command":"opencodeRouter_info"})"
        "\n"
        R"({"command":"opencodeRouter_status"})"
        "\n"
        R"({"command":"opencodeRouter_stop"})"
        "\n");
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_TRUE(lines[0]["ok"].is_null()) << lines[0];
    // The program rejects the second key, and the error begins with the program's own message.
    EXPECT_TRUE(starts_with(lines[1].value("error", ""),
                            "Failed to set config: zudivodu-rozaza: unknown key "
                            "\"telegram.token\""))
        << lines[1];
    const Json& started = lines[2]["ok"];
    ASSERT_EQ(started["running"], true) << lines[2];
    const Json& info = lines[3]["ok"];
    EXPECT_EQ(info["running"], true);
    EXPECT_TRUE(info["version"].is_string()) << "learnt from --version";
    const Json& status = lines[4]["ok"];
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["healthPort"], started["healthPort"]);
    // The start request's URL had spaces around it, and status shows it trimmed.
    EXPECT_EQ(status["opencode"]["url"], "http://127.0.0.1:4096") << "the running router's engine, from status";
    EXPECT_EQ(status["opencode"]["directory"], ws);
    EXPECT_EQ(status["telegram"], Json({{"items", Json::array()}}));
    EXPECT_EQ(lines[5]["ok"]["running"], false);
}

TEST_F(InvokeScriptTest, SandboxDoctorAnswerAndStopRefusal) {
    // QUILLION_DOCKER_BIN points the doctor at a script. FAKE_DOCKER set to down makes that
    // script's info command fail while its version command succeeds, as the expected dump shows.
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
    // The candidates list is first checked for the script, then emptied so the rest of the report
    // can be compared as one exact dump.
    report["debug"]["candidates"] = Json::array();
    EXPECT_EQ(
        report.dump(),
        R"({"installed":true,"daemonRunning":false,"permissionOk":true,"ready":false,"clientVersion":"Docker version 24.0.7, build afdd53b","serverVersion":null,"error":"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?","debug":{"candidates":[],"selectedBin":")" +
            fake.string() +
            R"(","versionCommand":{"status":0,"stdout":"Docker version 24.0.7, build afdd53b","stderr":""},"infoCommand":{"status":1,"stdout":"","stderr":"Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon running?"}}})");
    // sandbox_stop refuses a container whose name lacks the required prefix.
    EXPECT_EQ(lines[1]["error"], "Refusing to stop container: expected name starting with 'quillion-orchestrator-'");
}

}  // namespace
}  // namespace lanterna
