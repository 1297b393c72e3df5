// The `lanterna` executable's headless face: the address line, the no-display fallback, bad arguments.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "support/temp_env.h"

namespace lanterna {
namespace {

using testing::read_text;
using testing::run_shell;

constexpr const char* kServeToken = "tok-0123456789abcdef0123456789abcdef";

class ServeProcess : public testing::TempEnvTest {
protected:
    std::string bin() const { return std::getenv("LANTERNA_BIN"); }
    // Runs the executable for a moment (SIGTERM after `seconds`), capturing its output.
    int run_for(const std::string& args, double seconds, const std::string& token = kServeToken) {
        std::string cmd =
            "cd '" + root.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY LANTERNA_SERVE_TOKEN=" + token + " " +
            "timeout -s TERM " + std::to_string(seconds) + " '" + bin() + "' " + args + " > out.txt 2> err.txt";
        return run_shell(cmd);
    }
};

TEST_F(ServeProcess, WithoutADisplayTheAppServesTheInterface) {
    run_for("", 2);
    std::string out = read_text(root / "out.txt");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex(std::string(R"(^Lanterna is serving http://127\.0\.0\.1:(\d+)/#token=)") + kServeToken + "\n")))
        << out << read_text(root / "err.txt");
    EXPECT_NE(std::stoi(m[1]), 0);
    EXPECT_EQ(read_text(root / "err.txt").find(kServeToken), std::string::npos) << "no token in any log";
}

TEST_F(ServeProcess, BadArgumentsAShortTokenAndATakenPort) {
    // Held by a plain listening socket (no SO_REUSEPORT), as any other program would hold it.
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, (sockaddr*)&addr, sizeof addr), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(holder, (sockaddr*)&addr, &len);
    int taken = ntohs(addr.sin_port);
    struct Case {
        std::string args;
        int exit;
        std::string error;
        std::string token = kServeToken;
    } cases[] = {
        {"serve --port nope", 2, "--port must be a number from 0 to 65535, got nope"},
        {"serve --host 0.0.0.0", 2, "Unknown argument for serve: --host"},
        {"serve --port " + std::to_string(taken), 1, "Failed to bind 127.0.0.1:" + std::to_string(taken)},
        // A token a local program could guess is refused rather than served with.
        {"serve", 2, "LANTERNA_SERVE_TOKEN is too short: 31 characters, at least 32 are needed", std::string(31, 'k')},
    };
    for (const auto& c : cases) {
        int status = run_for(c.args, 5, c.token);
        EXPECT_EQ(status, c.exit) << c.args;
        EXPECT_NE(read_text(root / "err.txt").find(c.error), std::string::npos)
            << c.args << ": " << read_text(root / "err.txt");
        EXPECT_EQ(read_text(root / "out.txt"), "") << c.args;
    }
    close(holder);
}

}  // namespace
}  // namespace lanterna
