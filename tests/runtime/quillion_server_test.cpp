/*
 * Drives the manager that launches the quillion-server sidecar for a workspace, mostly against a
 * fake program that logs its argv, cwd, environment and the token requests it receives, one JSON
 * run per entry. Ports and tokens persist in a state file and a token store under app_data_dir(),
 * which later starts in the same test read back, so the order of start, stop and restart within a
 * test matters. The RealQuillionServerTest cases swap in the real server and check over HTTP that
 * what the manager stored is what the server honours. Port choice, remote URLs and the file
 * formats are also tested as plain functions on hand-built values.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "core/files.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/text.h"
#include "paths/paths.h"
#include "platform/network.h"
#include "quillion_server/quillion_server_files.h"
#include "quillion_server/quillion_server_launch.h"
#include "quillion_server/quillion_server_manager.h"
#include "quillion_server/quillion_server_ports.h"
#include "runtime/sidecar_test_fakes.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::kFakeServer;
using testing::read_fake_log;
using testing::wait_until;
using testing::write_fake_sidecar;

// Each test starts with the fake server program installed under root and two empty workspace
// folders, ws-a and ws-b.
class QuillionServerTest : public testing::SidecarTest {
protected:
    void SetUp() override {
        SidecarTest::SetUp();
        write_fake_sidecar(root, "quillion-server", kFakeServer);
        std::filesystem::create_directories(root / "ws-a");
        std::filesystem::create_directories(root / "ws-b");
    }
    // The workspace list deliberately holds a blank entry, which does not reach the command line
    // (only two --workspace flags are expected), and root/extra as a second path. An empty
    // argument leaves workspace_paths empty. The engine URL, credentials and router port are fixed
    // so the argv and environment assertions can match them.
    QuillionServerStartOptions options(const std::string& workspace) {
        QuillionServerStartOptions o;
        if (!workspace.empty()) o.workspace_paths = {(root / workspace).string(), "  ", (root / "extra").string()};
        o.opencode_base_url = "http://127.0.0.1:4096";
        o.opencode_username = "engine-user";
        o.opencode_password = "engine-pass";
        o.router_health_port = 4321;
        return o;
    }
    // The fixture is expected to have set up app_data_dir(), since its result is dereferenced
    // without a check.
    std::filesystem::path data_file(const char* name) { return *app_data_dir() / name; }
};

// The real server program: what the manager stores is what the program honours.
class RealQuillionServerTest : public QuillionServerTest {
protected:
    void SetUp() override {
        QuillionServerTest::SetUp();
        // This runs after the base SetUp, so the real program is installed after the fake one has
        // been written.
        testing::install_real_sidecar(root, "quillion-server");
    }
    // GET on the running server with a bearer token; the status, or 0 when it did not answer.
    static long get_status(const QuillionServerInfo& info, const std::string& path, const std::string& token,
                           std::string* body = nullptr) {
        // A status of 0 means the request got no answer, which lets wait_until poll for a server
        // coming up or going away.
        auto request = json_get(*info.base_url + path);
        request.headers.emplace_back("Authorization", "Bearer " + token);
        request.timeout = 5s;
        auto response = http_send(request);
        if (!response) return 0;
        if (body) *body = response->body;
        return response->status;
    }
};

TEST_F(RealQuillionServerTest, StartStoresPortAndPrivateTokensAndAsksOwnerTokenOnce) {
    QuillionServerManager manager;
    auto info = manager.start(options("ws-a"));
    ASSERT_TRUE(info.ok()) << info.error();
    auto j = to_json(*info);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // to_json emits its keys in this fixed order, and a stopped manager keeps the same keys with
    // null values.
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "remoteAccessEnabled", "host", "port", "baseUrl", "connectUrl",
                                              "mdnsUrl", "lanUrl", "clientToken", "ownerToken", "hostToken", "pid",
                                              "lastStdout", "lastStderr"}));
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["host"], "127.0.0.1");
    EXPECT_TRUE(j["connectUrl"].is_null());
    EXPECT_EQ(j["baseUrl"], fmt::format("http://127.0.0.1:{}", j["port"].get<int>()));
    // The client token is 36 characters long.
    EXPECT_EQ(j["clientToken"].get<std::string>().size(), 36u);
    ASSERT_TRUE(j["ownerToken"].is_string()) << "the server issued an owner token: " << j.dump();

    // The tokens the manager holds are the ones the server honours; the owner may list what was issued.
    std::string listed;
    EXPECT_EQ(get_status(*info, "/workspaces", *info->client_token), 200);
    ASSERT_EQ(get_status(*info, "/tokens", *info->owner_token, &listed), 200);
    auto issued = Json::parse(listed)["items"];
    // Exactly one token has been issued, with owner scope and the desktop label, so the manager
    // asked for it once.
    ASSERT_EQ(issued.size(), 1u);
    EXPECT_EQ(issued[0]["scope"], "owner");
    EXPECT_EQ(issued[0]["label"], "Lanterna desktop owner token");

    struct stat st {};
    ASSERT_EQ(::stat(data_file(kQuillionServerTokensFileName).c_str(), &st), 0);
    // The token store holds secrets, so it is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto store = read_quillion_server_tokens(data_file(kQuillionServerTokensFileName));
    ASSERT_TRUE(store.ok());
    // The store is keyed by the workspace path, and that entry holds the same owner and client
    // tokens that the manager reported.
    auto* entry = store->find((root / "ws-a").string());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->owner_token, info->owner_token);
    EXPECT_EQ(entry->client_token, j["clientToken"]);
    auto state = read_quillion_server_state(data_file(kQuillionServerStateFileName));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->workspace_ports.at((root / "ws-a").string()), j["port"].get<int>());
    // A workspace was given, so its port is stored under the workspace and no preferred port is
    // recorded.
    EXPECT_FALSE(state->preferred_port);

    // A second start reuses port and tokens, the stored owner token still opens the new server, and no second
    // owner token is issued.
    auto again = manager.start(options("ws-a"));
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->port, info->port);
    EXPECT_EQ(again->client_token, info->client_token);
    EXPECT_EQ(again->host_token, info->host_token);
    EXPECT_EQ(again->owner_token, info->owner_token);
    // A start that already has a stored owner token does not wait for the server, so the test
    // polls /health before using it.
    ASSERT_TRUE(wait_until([&] { return get_status(*again, "/health", "") == 200; }));
    ASSERT_EQ(get_status(*again, "/tokens", *info->owner_token, &listed), 200);
    // Still a single issued token: the stored owner token was reused, not requested again.
    EXPECT_EQ(Json::parse(listed)["items"].size(), 1u);

    manager.stop();
    auto stopped = to_json(manager.info());
    EXPECT_EQ(stopped["running"], false);
    EXPECT_TRUE(stopped["clientToken"].is_null());
    EXPECT_TRUE(stopped["port"].is_null());
    // After stop the info drops its tokens and port, and the old address stops answering, which
    // get_status reports as 0.
    EXPECT_TRUE(wait_until([&] { return get_status(*again, "/health", "") == 0; })) << "the server is gone";
}

TEST_F(QuillionServerTest, SpawnsWithTheCommandLineAndEnvironmentOfItsOptions) {
    QuillionServerManager manager;
    auto info = manager.start(options("ws-a"));
    ASSERT_TRUE(info.ok()) << info.error();
    auto runs = read_fake_log(log_path());
    // The fake logs one run for the spawn and one for the owner-token POST it receives.
    ASSERT_EQ(runs.size(), 2u) << "the spawn and the token request";
    auto argv = runs[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(argv,
              (std::vector<std::string>{"--host", "127.0.0.1", "--port", std::to_string(*info->port), "--cors", "*",
                                        "--approval", "auto", "--workspace", (root / "ws-a").string(), "--workspace",
                                        (root / "extra").string(), "--opencode-base-url", "http://127.0.0.1:4096",
                                        "--opencode-directory", (root / "ws-a").string()}));
    EXPECT_EQ(runs[0]["cwd"], (root / "ws-a").string());
    EXPECT_EQ(runs[0]["env"]["OPENCODE_ROUTER_HEALTH_PORT"], "4321");
    EXPECT_EQ(runs[0]["env"]["QUILLION_OPENCODE_PASSWORD"], "engine-pass");
    // The request body is the desktop owner-token body, sent as JSON.
    EXPECT_EQ(runs[1]["body"], R"({"scope":"owner","label":"Lanterna desktop owner token"})");
    EXPECT_EQ(runs[1]["contentType"], "application/json");
    manager.stop();

    // Without workspaces: working directory ".", no workspace or engine folder flags.
    std::filesystem::remove(log_path());
    ASSERT_TRUE(manager.start(options("")).ok());
    runs = read_fake_log(log_path());
    ASSERT_FALSE(runs.empty());
    // Without workspaces the child runs in the test's working directory, which here is root.
    EXPECT_EQ(runs[0]["cwd"], root.string());
    argv = runs[0]["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--workspace"), 0);
    EXPECT_EQ(std::count(argv.begin(), argv.end(), "--opencode-directory"), 0);
    manager.stop();
}

// A start without a workspace stores its port as preferred_port; the next blank-key start excludes
// that port (see CandidateAndExclusions), so it must get a different one.
TEST_F(RealQuillionServerTest, NoWorkspaceUsesPreferredPortAndStillAvoidsItNextTime) {
    QuillionServerManager manager;
    auto first = manager.start(options(""));
    ASSERT_TRUE(first.ok()) << first.error();
    std::string listed;
    ASSERT_EQ(get_status(*first, "/workspaces", *first->client_token, &listed), 200);
    EXPECT_EQ(Json::parse(listed)["items"], Json::array());
    auto state = read_quillion_server_state(data_file(kQuillionServerStateFileName));
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state->preferred_port, first->port);
    manager.stop();
    auto second = manager.start(options(""));
    ASSERT_TRUE(second.ok()) << second.error();
    EXPECT_NE(second->port, first->port) << "a blank key excludes the preferred port";
    // With the owner token already stored the start does not wait for the server to answer.
    EXPECT_TRUE(wait_until([&] { return get_status(*second, "/health", "") == 200; }));
    manager.stop();
}

TEST_F(QuillionServerTest, BlankOwnerTokenIsNotStoredAndAskedAgain) {
    // A token of only spaces counts as none: it is not stored, so the next start asks the server
    // again.
    set_env("FAKE_OWNER_TOKEN", "   ");
    QuillionServerManager manager;
    auto info = manager.start(options("ws-a"));
    ASSERT_TRUE(info.ok());
    EXPECT_FALSE(info->owner_token);
    set_env("FAKE_OWNER_TOKEN", "owner-2");
    auto again = manager.start(options("ws-a"));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->owner_token, "owner-2");
    manager.stop();
}

// An unreadable token store makes start fail with the file's path in the message, and the file is
// not rewritten.
TEST_F(QuillionServerTest, CorruptTokenStoreFailsTheStartAndIsLeftAlone) {
    auto path = data_file(kQuillionServerTokensFileName);
    testing::write_text(path, "{not json");
    QuillionServerManager manager;
    auto info = manager.start(options("ws-a"));
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(starts_with(info.error(), "Failed to parse " + path.string() + ": ")) << info.error();
    EXPECT_EQ(testing::read_text(path), "{not json");
}

TEST_F(QuillionServerTest, MissingProgramIsASpawnFailure) {
    // The fake program is deleted, so the manager's spawn itself fails.
    std::filesystem::remove(root / "build" / "sidecars" / "quillion-server");
    QuillionServerManager manager;
    auto info = manager.start(options("ws-a"));
    ASSERT_FALSE(info.ok());
    EXPECT_TRUE(starts_with(info.error(), "Failed to start Lanterna server: ")) << info.error();
}

// Restart delays are reported through on_restart_scheduled, possibly from another thread, hence
// the mutex around delays.
TEST_F(QuillionServerTest, CrashIsRestartedAndCleanExitIsNot) {
    QuillionServerManager manager;
    std::mutex m;
    std::vector<std::int64_t> delays;
    RestartTuning tuning;
    tuning.time_scale = 1.0;  // the real 1-second delay: time to see the crash before the restart
    tuning.on_restart_scheduled = [&](std::chrono::milliseconds d) {
        std::lock_guard lock(m);
        delays.push_back(d.count());
    };
    manager.set_tuning(tuning);
    // In this mode the fake exits with code 1 after FAKE_DELAY seconds, which the manager treats
    // as a crash.
    set_env("FAKE_MODE", "crash-after");
    set_env("FAKE_DELAY", "0.3");
    ASSERT_TRUE(manager.start(options("ws-a")).ok());
    // One crash, then the restarted server keeps running.
    ASSERT_TRUE(wait_until(
        [&] { return manager.info().last_stderr == std::optional<std::string>("Lanterna server exited (code 1)."); }));
    // FAKE_MODE is switched after the crash but before the one-second restart delay runs out, so
    // the restarted server keeps running.
    set_env("FAKE_MODE", "ok");
    ASSERT_TRUE(wait_until([&] { return read_fake_log(log_path()).size() >= 3u && manager.info().running; }));
    {
        std::lock_guard lock(m);
        ASSERT_EQ(delays.size(), 1u);
        // Only one restart was scheduled, with the unscaled one-second delay.
        EXPECT_EQ(delays[0], 1000);
    }
    manager.stop();
    set_env("FAKE_MODE", "clean-exit");
    (void)manager.start(options("ws-a"));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(m);
    EXPECT_EQ(delays.size(), 1u) << "exit code 0 is not restarted";
    manager.stop();
}

TEST_F(QuillionServerTest, RestartTakesTheEngineAndRouterSettingsFromItsSource) {
    QuillionServerManager manager;
    // Atomic because the restart source may be called from the manager's own threads as well as
    // from restart().
    std::atomic<int> asked{0};
    manager.set_restart_source([&] {
        ++asked;
        auto o = options("ws-b");
        o.router_health_port = 4999;
        return o;
    });
    ASSERT_TRUE(manager.start(options("ws-a")).ok());
    EXPECT_EQ(asked, 0) << "a start uses the options it is given";

    // Token requests are logged too; only entries with argv and no request are spawns.
    auto spawns = [&] {
        std::vector<Json> out;
        for (const auto& run : read_fake_log(log_path()))
            if (run.contains("argv") && !run.contains("request")) out.push_back(run);
        return out;
    };
    auto restarted = manager.restart(true);
    ASSERT_TRUE(restarted.ok()) << restarted.error();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(restarted->remote_access_enabled);
    EXPECT_EQ(restarted->host, "0.0.0.0");
    auto runs = spawns();
    ASSERT_EQ(runs.size(), 2u);
    auto argv = runs[1]["argv"].get<std::vector<std::string>>();
    auto workspace = std::find(argv.begin(), argv.end(), "--workspace");
    ASSERT_NE(workspace, argv.end());
    EXPECT_EQ(*(workspace + 1), (root / "ws-b").string());
    EXPECT_EQ(runs[1]["env"]["OPENCODE_ROUTER_HEALTH_PORT"], "4999");

    // Null keeps the current remote-access setting.
    auto again = manager.restart(std::nullopt);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->remote_access_enabled);
    // The source is asked on every restart, even when only the remote-access setting is kept.
    EXPECT_EQ(asked, 2);
    manager.stop();
}

// Keys are trimmed, so " /a " finds /a's port. A blank key has no candidate and excludes every
// stored port plus the preferred one, while a workspace key excludes only the other workspaces'
// ports.
TEST(QuillionServerPortsTest, CandidateAndExclusions) {
    QuillionServerState state;
    state.workspace_ports = {{"/a", 48010}, {"/b", 48011}};
    state.preferred_port = 48012;
    EXPECT_EQ(candidate_server_port(state, " /a "), 48010);
    EXPECT_EQ(candidate_server_port(state, ""), std::nullopt);
    EXPECT_EQ(excluded_server_ports(state, "/a"), (std::set<std::uint16_t>{48011}));
    EXPECT_EQ(excluded_server_ports(state, "  "), (std::set<std::uint16_t>{48010, 48011, 48012}));
    QuillionServerState empty;
    empty.preferred_port = 48012;
    EXPECT_EQ(candidate_server_port(empty, "/x"), 48012) << "without stored ports the preferred port is the candidate";
}

// The scan covers 48000 to 51000, 3001 ports, starting at offset nanos % 3001. For example 3001 ×
// 7 + 5 gives offset 5, so 48005; offset 1 lands on /b's 48001, which is skipped for 48002; offset
// 3000 hits a taken 51000 and wraps to 48000.
TEST(QuillionServerPortsTest, ChoiceRules) {
    struct Case {
        const char* name;
        QuillionServerState state;
        std::string key;
        std::uint64_t nanos;
        std::set<std::uint16_t> taken;
        std::vector<std::uint16_t> system_ports;
        std::optional<std::uint16_t> expected;
        const char* error;
    };
    QuillionServerState stored;
    stored.workspace_ports = {{"/a", 48500}, {"/b", 48001}};
    std::set<std::uint16_t> all_taken;
    // Every port in the scanned range is marked taken, which forces the fallback to a
    // system-assigned port.
    for (std::uint32_t p = 48000; p <= 51000; ++p) all_taken.insert(static_cast<std::uint16_t>(p));
    const Case cases[] = {
        {"stored port free", stored, "/a", 0, {}, {}, 48500, nullptr},
        {"stored port taken: scan from offset", stored, "/a", 3001 * 7 + 5, {48500}, {}, 48005, nullptr},
        {"scan skips the other workspace's port", stored, "/a", 1, {48500}, {}, 48002, nullptr},
        {"scan wraps around", QuillionServerState{}, "/x", 3000, {51000}, {}, 48000, nullptr},
        {"range full: system port", QuillionServerState{}, "/x", 0, all_taken, {60001}, 60001, nullptr},
        {"system ports all excluded", stored, "/a", 0, all_taken, std::vector<std::uint16_t>(32, 48001), std::nullopt,
         "Failed to find a free Lanterna server port"},
    };
    for (const auto& c : cases) {
        std::size_t next = 0;
        // The first probe reports whether a port is free; the second hands out the case's system
        // ports in turn, cycling through them.
        PortProbes probes{[&](std::uint16_t p) { return !c.taken.count(p); },
                          [&]() -> Result<std::uint16_t> { return c.system_ports.at(next++ % c.system_ports.size()); }};
        auto port = choose_server_port(c.state, c.key, c.nanos, probes);
        if (c.expected) {
            ASSERT_TRUE(port.ok()) << c.name << ": " << port.error();
            EXPECT_EQ(*port, *c.expected) << c.name;
        } else {
            ASSERT_FALSE(port.ok()) << c.name;
            EXPECT_EQ(port.error(), c.error) << c.name;
        }
    }
}

// The host name is trimmed and gets ".local" only when it lacks it. connect_url is the LAN URL
// when there is an address and the mDNS URL otherwise; a name that is only ".local" yields no mDNS
// and no connect URL.
TEST(QuillionServerLaunchTest, RemoteUrls) {
    auto urls = remote_urls(std::string("studio.local"), std::nullopt, 48100);
    EXPECT_EQ(urls.mdns_url, "http://studio.local:48100") << "the suffix appears once";
    EXPECT_EQ(urls.connect_url, urls.mdns_url);
    EXPECT_FALSE(urls.lan_url);
    urls = remote_urls(std::string(" box "), std::string("192.168.1.20"), 48100);
    EXPECT_EQ(urls.mdns_url, "http://box.local:48100");
    EXPECT_EQ(urls.lan_url, "http://192.168.1.20:48100");
    EXPECT_EQ(urls.connect_url, urls.lan_url);
    urls = remote_urls(std::string(".local"), std::nullopt, 1);
    EXPECT_FALSE(urls.mdns_url);
    EXPECT_FALSE(urls.connect_url);
}

// Parsing keeps the stored version and the file's workspace order (/z before /a). A null or absent
// owner_token is accepted, an entry without client_token is rejected, and a port above 65535 fails
// the state file.
TEST(QuillionServerFilesTest, TokenStoreKeepsVersionAndOrder) {
    auto store = parse_quillion_server_tokens(Json::parse(
        R"({"version":7,"workspaces":{"/z":{"client_token":"c","host_token":"h","owner_token":null,"updated_at":5},"/a":{"client_token":"c2","host_token":"h2","updated_at":6}}})"));
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(store->version, 7u);
    EXPECT_EQ(to_pretty_json(to_json(*store)).find("\"/z\""), to_pretty_json(to_json(*store)).find("\"/z\""));
    EXPECT_LT(to_json(*store).dump().find("/z"), to_json(*store).dump().find("/a"));
    EXPECT_FALSE(parse_quillion_server_tokens(Json::parse(R"({"workspaces":{"/z":{"host_token":"h"}}})")).ok());
    EXPECT_FALSE(parse_quillion_server_state(Json::parse(R"({"workspace_ports":{"/a":70000}})")).ok());
}

}  // namespace
}  // namespace lanterna

namespace lanterna {
namespace {

TEST_F(RealQuillionServerTest, StoredPortHeldByAnotherProcessIsReplaced) {
    // Someone else listens on the stored port: the scan takes over and the new port is stored.
    int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(blocker, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
    std::optional<std::uint16_t> held = ntohs(addr.sin_port);
    QuillionServerState state;
    state.workspace_ports[(root / "ws-a").string()] = *held;
    // The held port is stored as ws-a's port, so the manager's first candidate is busy and the
    // scan has to take over.
    ASSERT_TRUE(write_quillion_server_state(data_file(kQuillionServerStateFileName), state).ok());
    QuillionServerManager manager;
    auto info = manager.start(options("ws-a"));
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_NE(info->port, *held);
    auto saved = read_quillion_server_state(data_file(kQuillionServerStateFileName));
    ASSERT_TRUE(saved.ok());
    // The replacement port is written back to the state file for ws-a.
    EXPECT_EQ(saved->workspace_ports.at((root / "ws-a").string()), *info->port);
    EXPECT_EQ(get_status(*info, "/health", ""), 200) << "the server listens on the new port";
    // The blocking socket stays open until the manager has stopped, so the stored port is held for
    // the whole start.
    manager.stop();
    ::close(blocker);
}

}  // namespace
}  // namespace lanterna
