/*
 * Test helpers that run the real accounts program and drive a sign-in over HTTP. `start` spawns
 * the binary, reads its output until a "listening" line names the port, and hands back a
 * `RunningAccounts` that kills the child when destroyed. The sign-in path runs `start_attempt`,
 * then `form_nonce`, then `confirm`, then the exchange, and `sign_in` chains all four into one
 * desktop token. Failing helpers record a gtest failure and return empty values, so tests that use
 * them go on to fail on their own assertions.
 */
#include "accounts_program/accounts_program.h"

#include <signal.h>

#include "core/text.h"

namespace lanterna::testing {

using namespace std::chrono_literals;

httplib::Client RunningAccounts::client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(10);
    return c;
}

RunningAccounts::~RunningAccounts() {
    // Kills a child that is still running, so a test that ends early does not leave a server on
    // its port.
    if (process.child.valid() && !process.child.exited()) (void)process.child.kill(0ms);
}

std::filesystem::path AccountsProgramTest::program() {
    return std::filesystem::path(LANTERNA_BINARY_DIR) / "lanterna-accounts";
}

std::unique_ptr<RunningAccounts> AccountsProgramTest::start(std::vector<std::string> args) {
    bool has_port = false, has_data = false;
    for (const auto& a : args) {
        has_port |= a == "--port";
        has_data |= a == "--data-dir";
    }
    // Port 0 lets the system pick a free port, which is then read back from the output; the data
    // folder defaults to one under the test's temporary root.
    if (!has_port) args.insert(args.end(), {"--port", "0"});
    if (!has_data) args.insert(args.end(), {"--data-dir", data_dir().string()});
    SpawnOptions options;
    options.program = program().string();
    options.args = args;
    options.cwd = root;
    auto spawned = spawn_process(options);
    if (!spawned) {
        ADD_FAILURE() << "cannot start lanterna-accounts: " << spawned.error();
        return nullptr;
    }
    auto server = std::make_unique<RunningAccounts>();
    server->process = std::move(*spawned);
    // Polls events every 100 ms for up to 10 s; it stops early when the event stream has ended or
    // the child terminated or failed.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto event = server->process.events.next_for(100ms);
        if (!event) {
            if (server->process.events.ended()) break;
            continue;
        }
        if (event->kind == ProcessEventKind::Terminated || event->kind == ProcessEventKind::Error) break;
        server->output += event->data;
        auto at = server->output.find("listening on http://");
        // Waits for the newline so the port number is known to be complete before it is parsed.
        if (at == std::string::npos || server->output.find('\n', at) == std::string::npos) continue;
        auto colon = server->output.rfind(':', server->output.find(' ', at + 20));
        server->port = static_cast<std::uint16_t>(std::stoi(server->output.substr(colon + 1)));
        return server;
    }
    // Reached on timeout, exit or process error; the output so far goes into the failure message.
    ADD_FAILURE() << "lanterna-accounts did not report that it listens; it printed: " << server->output;
    return nullptr;
}

RunOutput AccountsProgramTest::run(std::vector<std::string> args) {
    SpawnOptions options;
    options.program = program().string();
    options.args = std::move(args);
    options.cwd = root;
    // Runs to completion with a 10 s limit; a failure gives an empty `RunOutput`.
    auto out = run_process(options, 10s);
    if (!out) {
        ADD_FAILURE() << out.error();
        return {};
    }
    return *out;
}

Attempt AccountsProgramTest::start_attempt(RunningAccounts& server) {
    auto res = server.client().Post("/auth/desktop/attempt", R"({"instanceId":"desktop-test"})", "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    auto body = body_json(res);
    // Fields missing from the answer, or a body that is not JSON, become empty strings.
    return {body.value("attemptId", ""), body.value("pollSecret", ""), body.value("loginUrl", "")};
}

std::string AccountsProgramTest::form_nonce(RunningAccounts& server, const std::string& attempt_id) {
    auto res = server.client().Get("/login?attempt=" + attempt_id);
    EXPECT_TRUE(res && res->status == 200);
    return res ? hidden_value(res->body, "nonce") : "";
}

Confirmed AccountsProgramTest::confirm(RunningAccounts& server, const std::string& attempt_id, const std::string& nonce,
                                       const std::string& display_name, const std::string& phone) {
    auto res = server.client().Post(
        "/login",
        form_body({{"attempt", attempt_id}, {"nonce", nonce}, {"displayName", display_name}, {"phone", phone}}),
        "application/x-www-form-urlencoded");
    Confirmed out;
    if (!res) return out;
    out.status = res->status;
    out.page = res->body;
    // The callback link sits inside HTML, so its `&` appears as `&amp;`; the grant runs to the
    // next `&`, or to the end of the page if there is none.
    const std::string mark = "lanterna://auth-callback?status=success&amp;grant=";
    if (auto at = out.page.find(mark); at != std::string::npos) {
        auto start = at + mark.size();
        out.grant = out.page.substr(start, out.page.find('&', start) - start);
    }
    auto cookie = res->get_header_value("Set-Cookie");
    // Keeps only "name=value", dropping attributes after the first `;`; without a Set-Cookie
    // header the cookie is empty.
    out.cookie = cookie.substr(0, cookie.find(';'));
    return out;
}

std::string AccountsProgramTest::sign_in(RunningAccounts& server, const std::string& display_name,
                                         const std::string& phone) {
    auto attempt = start_attempt(server);
    auto confirmed = confirm(server, attempt.id, form_nonce(server, attempt.id), display_name, phone);
    EXPECT_EQ(confirmed.status, 200) << confirmed.page;
    auto res = server.client().Post(
        "/auth/desktop/exchange", to_compact_json(Json{{"attemptId", attempt.id}, {"pollSecret", attempt.poll_secret}}),
        "application/json");
    EXPECT_TRUE(res && res->status == 200) << (res ? res->body : "no answer");
    return body_json(res).value("token", "");
}

httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

Json body_json(const httplib::Result& result) {
    if (!result) return Json();
    // Parses without exceptions; a missing response or a body that is not JSON both give an empty
    // `Json`.
    auto parsed = Json::parse(result->body, nullptr, false);
    return parsed.is_discarded() ? Json() : parsed;
}

std::string hidden_value(const std::string& page, const std::string& name) {
    auto at = page.find("name=\"" + name + "\" value=\"");
    if (at == std::string::npos) return "";
    // Adds 7, the length of `value="`, to land on the first character of the value.
    auto start = page.find("value=\"", at) + 7;
    return page.substr(start, page.find('"', start) - start);
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        // Both name and value are percent-encoded and the pairs are joined with `&`, as in a
        // browser form post.
        out += httplib::detail::encode_query_param(name) + "=" + httplib::detail::encode_query_param(value);
    }
    return out;
}

}  // namespace lanterna::testing
