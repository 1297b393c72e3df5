// How the program takes its command line and environment: exactly what Lanterna passes starts it, anything
// malformed is a usage error (exit 2), a taken port is a plain failure, SIGTERM is a clean stop.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/text.h"
#include "quillion_server/quillion_server_launch.h"
#include "server_program/server_program.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

// Each row runs the program once with its own arguments and environment changes. Every row must
// exit with status 2 and print nothing on stdout. Its stderr must begin with "quillion-server: ",
// the row's message and a newline, and the usage text must follow somewhere after it.
TEST_F(ServerProgramTest, MalformedFlagsAndEnvironmentAreUsageErrors) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<EnvChange> env;
        const char* message;
    };
    // Rows built on token_env() differ from a good start only in the flag they probe. The two
    // token rows replace the environment outright, and the last two rows layer one more change on
    // top of token_env.
    auto tokens = token_env();
    // "70000" is numeric but still refused, because TCP ports end at 65535. "--port 0" is
    // accepted, so the later rows use it to get past the port check and reach the option each one
    // is about.
    const Case cases[] = {
        {"no port", {}, tokens, "missing --port"},
        {"port not a number", {"--port", "http"}, tokens, "invalid --port: \"http\" is not a port number"},
        {"port out of range", {"--port", "70000"}, tokens, "invalid --port: \"70000\" is not a port number"},
        {"unknown option", {"--port", "0", "--verbose"}, tokens, "unknown option --verbose"},
        {"option without value", {"--port", "0", "--workspace"}, tokens, "--workspace needs a value"},
        {"stray word", {"--port", "0", "serve"}, tokens, "unexpected argument serve"},
        {"approval",
         {"--port", "0", "--approval", "sometimes"},
         tokens,
         "invalid --approval: \"sometimes\" (expected auto or manual)"},
        {"cors origin",
         {"--port", "0", "--cors", "ftp://x"},
         tokens,
         "invalid --cors: \"ftp://x\" is neither * nor an http(s) origin"},
        {"blank workspace", {"--port", "0", "--workspace", "  "}, tokens, "invalid --workspace: empty path"},
        {"engine url",
         {"--port", "0", "--opencode-base-url", "127.0.0.1:4096"},
         tokens,
         "invalid --opencode-base-url: \"127.0.0.1:4096\" is not an http:// or https:// URL"},
        {"no token at all",
         {"--port", "0"},
         {{"QUILLION_TOKEN", std::nullopt}, {"QUILLION_HOST_TOKEN", "  "}},
         "QUILLION_TOKEN or QUILLION_HOST_TOKEN must be set"},
        {"one-character client token",
         {"--port", "0"},
         {{"QUILLION_TOKEN", "x"}, {"QUILLION_HOST_TOKEN", std::nullopt}},
         "QUILLION_TOKEN must be at least 32 characters long"},
        {"short host token beside a long client token",
         {"--port", "0"},
         token_env({{"QUILLION_HOST_TOKEN", std::string(31, 'h')}}),
         "QUILLION_HOST_TOKEN must be at least 32 characters long"},
        {"router port",
         {"--port", "0"},
         token_env({{"OPENCODE_ROUTER_HEALTH_PORT", "x1"}}),
         "invalid OPENCODE_ROUTER_HEALTH_PORT: \"x1\" is not a port number"},
    };
    for (const auto& c : cases) {
        auto out = run(c.args, c.env);
        // exit_code is optional, so comparing it with optional<int>(2) also fails when the run
        // yields no exit code at all.
        EXPECT_EQ(out.exit_code, std::optional<int>(2)) << c.name;
        EXPECT_TRUE(starts_with(out.stderr_bytes, std::string("quillion-server: ") + c.message + "\n"))
            << c.name << ": " << out.stderr_bytes;
        EXPECT_NE(out.stderr_bytes.find("usage: quillion-server"), std::string::npos) << c.name;
        EXPECT_EQ(out.stdout_bytes, "") << c.name;
    }
    // --help is the only successful way to ask for usage. It exits 0 and prints the usage to
    // stdout, not stderr.
    auto help = run({"--help"}, {});
    EXPECT_EQ(help.exit_code, std::optional<int>(0));
    EXPECT_TRUE(starts_with(help.stdout_bytes, "usage: quillion-server"));
}

TEST_F(ServerProgramTest, StartsWithTheCommandLineLanternaBuildsAndStopsCleanlyOnSigterm) {
    std::filesystem::create_directories(root / "alpha");
    std::filesystem::create_directories(root / "beta");
    QuillionServerStartOptions options;
    // The blank " " entry between the two folders must be dropped: the listing below expects
    // exactly two items, alpha then beta.
    options.workspace_paths = {(root / "alpha").string(), " ", (root / "beta").string()};
    options.opencode_base_url = "http://127.0.0.1:9";
    options.opencode_username = "engine-user";
    options.opencode_password = "engine-pass";
    options.router_health_port = 4555;
    options.scheduler_data_dir = (root / "orch").string();
    auto args = quillion_server_args("127.0.0.1", 0, options);
    args.insert(args.end(), {"--data-dir", data_dir().string()});
    // The environment comes from the same options plus the client and host tokens.
    auto server = start(args, quillion_server_env(options, kClientToken, kHostToken));
    ASSERT_TRUE(server);

    auto answer = server->client().Get("/workspaces", bearer(kClientToken));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    auto body = body_json(answer);
    ASSERT_EQ(body["items"].size(), 2u);
    EXPECT_EQ(body["items"][0]["directory"], (root / "alpha").string());
    EXPECT_EQ(body["items"][1]["directory"], (root / "beta").string());
    // The expected id is computed from the normalized path of alpha, the first listed folder.
    EXPECT_EQ(body["activeId"], local_workspace_id(normalize_local_path((root / "alpha").string())))
        << "the engine's folder (--opencode-directory) is the active one";

    // stop() reports the exit status, and a clean SIGTERM shutdown must give 0.
    EXPECT_EQ(server->stop(), std::optional<int>(0)) << "SIGTERM ends the server with status 0";
}

TEST_F(ServerProgramTest, TakenPortIsAPlainFailureNamingThePort) {
    // Binding to loopback port 0 lets the kernel choose a free port. getsockname then reads that
    // port back, and the listening socket stays open so the server finds it taken.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    std::string port = std::to_string(ntohs(addr.sin_port));

    // The blocker is closed only after run returns, so the port is held for the server's whole
    // attempt.
    auto out = run({"--port", port, "--data-dir", data_dir().string()}, token_env());
    ::close(blocker);
    // exit_code must hold a value before it is dereferenced on the next line.
    ASSERT_TRUE(out.exit_code);
    EXPECT_EQ(*out.exit_code, 1);
    EXPECT_NE(out.stderr_bytes.find("127.0.0.1:" + port), std::string::npos) << out.stderr_bytes;
    EXPECT_NE(out.stderr_bytes.find("already in use"), std::string::npos) << out.stderr_bytes;
    // A taken port is exit 1 with no usage text, which keeps runtime failures apart from the
    // status-2 usage errors.
    EXPECT_EQ(out.stderr_bytes.find("usage:"), std::string::npos) << "not a usage error";
}

TEST_F(ServerProgramTest, UnusableDataFolderIsAPlainFailure) {
    // A regular file sits where the data folder should be, so opening the database in it must
    // fail.
    testing::write_text(root / "occupied", "a file where the folder should be");
    auto out = run({"--port", "0", "--data-dir", (root / "occupied").string()}, token_env());
    // The failure is status 1, and the message names the path it could not use.
    EXPECT_EQ(out.exit_code, std::optional<int>(1));
    EXPECT_TRUE(
        starts_with(out.stderr_bytes, "quillion-server: cannot open the database in " + (root / "occupied").string()))
        << out.stderr_bytes;
}

}  // namespace
}  // namespace lanterna::testing
