#pragma once
// The real quillion-server started from a test on a loopback port of its own, with the tokens a test chooses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/process.h"
#include "support/temp_env.h"

namespace lanterna::testing {

inline constexpr const char* kClientToken = "client-token-0123456789abcdef0123456789";
inline constexpr const char* kHostToken = "host-token-9876543210fedcba9876543210";

struct RunningServer {
    SpawnedProcess process;
    std::uint16_t port = 0;
    std::string output;  // what it printed before it was ready

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }
    httplib::Client client() const;
    // SIGTERM, then the exit status (none when it had to be killed or did not end in time).
    std::optional<int> stop(std::chrono::milliseconds limit = std::chrono::seconds(10));
    ~RunningServer();
};

class ServerProgramTest : public TempEnvTest {
protected:
    static std::filesystem::path program();
    // Both tokens set, plus `env` on top.
    std::vector<EnvChange> token_env(std::vector<EnvChange> env = {}) const;
    // Starts the program with "--port 0" added unless `args` names a port; waits for its "listening" line.
    std::unique_ptr<RunningServer> start(std::vector<std::string> args, std::vector<EnvChange> env);
    std::unique_ptr<RunningServer> start(std::vector<std::string> args = {}) {
        return start(std::move(args), token_env());
    }
    // Runs the program to its end (for the ways it refuses to start).
    RunOutput run(std::vector<std::string> args, std::vector<EnvChange> env);

    std::filesystem::path data_dir() const { return root / "data"; }
};

httplib::Headers bearer(const std::string& token);
httplib::Headers host_header(const std::string& token);
Json body_json(const httplib::Result& result);

}  // namespace lanterna::testing
