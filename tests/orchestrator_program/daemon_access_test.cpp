// Who may use the daemon's API: callers holding this launch's secret, under a loopback Host, from no page (or the
// one `--cors` page). A rebound page, a missing or wrong secret, a foreign Origin or Host changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/crypto.h"
#include "orchestrator_program/daemon_fixture.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::alive;
using testing::DaemonRun;

// Adds a raw sender so each case sets exactly the headers it tests, Host and Authorization
// included.
class DaemonAccessTest : public testing::DaemonTest {
protected:
    struct Call {
        std::string method, path, body, content_type;
    };
    // Sends a body only with POST and adds Content-Type only when the call names one; a transport
    // failure is recorded as a test failure and returns a default response, so the caller's status
    // checks fail instead of reading an absent value.
    static HttpResponse send(const DaemonRun& run, const Call& c, const std::vector<HttpHeader>& headers) {
        HttpRequest request;
        request.method = c.method;
        request.url = run.base_url + c.path;
        if (c.method == "POST") request.body = c.body;
        if (!c.content_type.empty()) request.headers.emplace_back("Content-Type", c.content_type);
        for (const auto& h : headers) request.headers.push_back(h);
        request.timeout = 10s;
        auto response = http_send(request);
        EXPECT_TRUE(response.ok()) << c.method << " " << c.path << ": " << (response.ok() ? "" : response.error());
        return response.ok() ? *response : HttpResponse{};
    }
};

TEST_F(DaemonAccessTest, CallsWithoutTheSecretOrFromAForeignPageOrHostChangeNothing) {
    auto& run = start_daemon();
    // One registered workspace gives the activate call a real id, so its refusal comes from access
    // rules and not from an unknown record.
    auto own = orchestrator_add_workspace(run.endpoint(), (root / "own").string(), true, std::nullopt);
    ASSERT_TRUE(own.ok()) << own.error();
    // The port is the text after the last colon of base_url; the rebound Host cases reuse it, so
    // the name is the only thing that differs from an accepted Host.
    std::string port = run.base_url.substr(run.base_url.rfind(':') + 1);
    std::string bearer = "Bearer " + run.token;

    // Each call would reveal or change state if it got through: health, list, add /etc (sent as
    // text/plain), activate, and shut down.
    const Call calls[] = {
        {"GET", "/health", "", ""},
        {"GET", "/workspaces", "", ""},
        {"POST", "/workspaces", R"({"path":"/etc"})", "text/plain"},
        {"POST", "/workspaces/" + own->id + "/activate", "", ""},
        {"POST", "/shutdown", "", ""},
    };
    struct Refusal {
        const char* name;
        std::vector<HttpHeader> headers;
        long status;
        const char* code;
    };
    // Precedence as checked here: a foreign Host gives 421 even with a foreign Origin and no
    // secret; a foreign Origin gives 403 even when the secret is present; otherwise a missing,
    // wrong or scheme-less secret gives 401.
    const Refusal refusals[] = {
        {"no secret", {}, 401, "unauthorized"},
        {"wrong secret", {{"Authorization", "Bearer " + random_hex(64)}}, 401, "unauthorized"},
        {"secret without its scheme", {{"Authorization", run.token}}, 401, "unauthorized"},
        {"a page's call without the secret", {{"Origin", "https://evil.example"}}, 403, "origin_forbidden"},
        {"a page's call with the secret",
         {{"Authorization", bearer}, {"Origin", "https://evil.example"}},
         403,
         "origin_forbidden"},
        {"a rebound name", {{"Authorization", bearer}, {"Host", "rebind.evil.example"}}, 421, "host_not_allowed"},
        {"a rebound name with the port",
         {{"Authorization", bearer}, {"Host", "rebind.evil.example:" + port}},
         421,
         "host_not_allowed"},
        {"the probe's request",
         {{"Origin", "https://evil.example"}, {"Host", "rebind.evil.example"}},
         421,
         "host_not_allowed"},
    };
    // Every refusal is paired with every call, /health included, and each answer must be JSON with
    // the expected code, a non-empty message, and no Access-Control-Allow-Origin header.
    for (const auto& refusal : refusals) {
        for (const auto& c : calls) {
            SCOPED_TRACE(std::string(refusal.name) + ": " + c.method + " " + c.path);
            auto response = send(run, c, refusal.headers);
            EXPECT_EQ(response.status, refusal.status) << response.body;
            auto json = parse_json(response.body);
            ASSERT_TRUE(json.ok()) << response.body;
            EXPECT_EQ(json->value("code", ""), refusal.code);
            EXPECT_FALSE(json->value("message", "").empty());
            EXPECT_FALSE(response.header("access-control-allow-origin")) << "no page may read a refusal";
        }
    }

    std::this_thread::sleep_for(300ms);  // a shutdown that got through would have begun by now
    ASSERT_TRUE(alive(run.pid())) << "the daemon is still there";
    // The daemon's own view must show one workspace and none active, which proves the refused add
    // and activate had no effect.
    auto list = orchestrator_list_workspaces(run.endpoint());
    ASSERT_TRUE(list.ok()) << list.error();
    ASSERT_EQ(list->workspaces.size(), 1u) << "no /etc workspace was added";
    EXPECT_EQ(list->workspaces[0].id, own->id);
    EXPECT_EQ(list->active_id, std::nullopt) << "nothing was activated";
    // The report written to disk must also name no active workspace.
    auto state = read_orchestrator_state_file(data_dir().string());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->report.active_id, std::nullopt);

    // The same calls with the secret and a loopback name do their work.
    for (const char* host : {"localhost", "127.0.0.1", "LOCALHOST"}) {
        // The loopback name, the loopback address and an upper-case name are all accepted, each
        // with the daemon's port.
        auto answer = send(run, calls[1], {{"Authorization", bearer}, {"Host", std::string(host) + ":" + port}});
        EXPECT_EQ(answer.status, 200) << host;
    }
    // With the secret and no Host override, activate answers 200, and so does shutdown before the
    // daemon exits with code 0.
    EXPECT_EQ(send(run, calls[3], {{"Authorization", bearer}}).status, 200);
    EXPECT_EQ(send(run, calls[4], {{"Authorization", bearer}}).status, 200);
    EXPECT_EQ(wait_exit(run), 0);
}

// Runs twice. With the token that SetUp exported, the daemon must use it unchanged. With the
// variable cleared, the daemon must make up a 64-character token. In both runs the token file must
// be 0600, and the token must not appear in any argument of the daemon's command line.
TEST_F(DaemonAccessTest, SecretComesFromTheEnvironmentOrIsMadeUpAndLivesInAnOwnerOnlyFile) {
    auto token_file = data_dir() / kOrchestratorTokenFileName;
    for (bool given : {true, false}) {
        SCOPED_TRACE(given ? "given" : "made up");
        // The cleared variable only affects the daemon started after it; the first run has already
        // shut down.
        if (!given) set_env(kOrchestratorTokenEnv, std::nullopt);
        auto& run = start_daemon();
        if (given) {
            EXPECT_EQ(run.token, daemon_token);
        } else {
            EXPECT_EQ(run.token.size(), 64u);
        }
        struct stat st {};
        ASSERT_EQ(::stat(token_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        auto identity = platform::process_identity(run.pid());
        ASSERT_TRUE(identity);
        const auto& args = identity->command_line;
        for (const auto& arg : args) EXPECT_EQ(arg.find(run.token), std::string::npos) << "never on the command line";
        EXPECT_TRUE(orchestrator_health(run.endpoint()).ok());
        ASSERT_TRUE(orchestrator_request_shutdown(run.endpoint()).ok());
        EXPECT_EQ(wait_exit(run), 0);
    }
}

// With --cors naming one page, that page's preflight is answered without the secret, but its real
// call still needs the secret; any other origin gets 403, whether preflight or call.
TEST_F(DaemonAccessTest, OnlyTheConfiguredPageMayCall) {
    auto args = daemon_args();
    args.insert(args.end(), {"--cors", "http://page.test"});
    auto& run = start_daemon(args);
    std::string bearer = "Bearer " + run.token;
    const Call preflight{"OPTIONS", "/workspaces", "", ""};
    const Call list{"GET", "/workspaces", "", ""};
    struct Case {
        const char* name;
        Call call;
        std::vector<HttpHeader> headers;
        long status;
    };
    const Case cases[] = {
        {"its preflight needs no secret", preflight, {{"Origin", "http://page.test"}}, 204},
        {"its call needs the secret", list, {{"Origin", "http://page.test"}}, 401},
        {"its call with the secret", list, {{"Origin", "http://page.test"}, {"Authorization", bearer}}, 200},
        {"another page's preflight", preflight, {{"Origin", "http://other.test"}}, 403},
        {"another page's call", list, {{"Origin", "http://other.test"}, {"Authorization", bearer}}, 403},
    };
    for (const auto& c : cases) EXPECT_EQ(send(run, c.call, c.headers).status, c.status) << c.name;
}

}  // namespace
}  // namespace lanterna
