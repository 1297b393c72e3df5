// Which Host a server answers to: the loopback names and the bound address with the bound port, the names a
// program is configured with, and nothing else; and a real server refusing a rebound name before its guard runs.
#include "net/host_rule.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/json.h"
#include "support/raw_client.h"

namespace lanterna::net {
namespace {

using testing::body_of;
using testing::RawClient;
using testing::status_of;

// The three rules are locals declared before the table, so the references in each Case stay valid
// for the loop. `loopback` is a default HostRule. Its passing cases show that loopback names and
// the bound address are accepted with no configuration at all.
TEST(HostRule, WhichHostNamesThisServer) {
    HostRule loopback;
    HostRule named;
    // Entries may carry a port. The cases show the bare name matching a Host without a port while
    // refusing the same name with :8443.
    named.names = {"accounts.example.com", "10.0.0.5:8080"};
    HostRule any;
    // `any` turns the check off entirely, even letting an empty Host through.
    any.any = true;
    struct Case {
        const char* name;
        // Held by reference so every case shares one of the three rules above instead of copying
        // it.
        const HostRule& rule;
        const char* host;
        const char* bound;
        bool allowed;
    };
    const Case cases[] = {
        {"loopback address", loopback, "127.0.0.1:4100", "127.0.0.1", true},
        {"localhost", loopback, "localhost:4100", "127.0.0.1", true},
        {"IPv6 loopback", loopback, "[::1]:4100", "127.0.0.1", true},
        {"names compare without case", loopback, "LocalHost:4100", "127.0.0.1", true},
        {"another port", loopback, "127.0.0.1:4101", "127.0.0.1", false},
        {"loopback without a port", loopback, "127.0.0.1", "127.0.0.1", true},
        {"localhost without a port", loopback, "localhost", "127.0.0.1", true},
        {"a rebound DNS name", loopback, "evil.example:4100", "127.0.0.1", false},
        {"a rebound name without port", loopback, "rebind.evil.example", "127.0.0.1", false},
        {"no Host at all", loopback, "", "127.0.0.1", false},
        {"the bound address", loopback, "192.168.1.7:4100", "192.168.1.7", true},
        {"the bound address on another port", loopback, "192.168.1.7:4101", "192.168.1.7", false},
        {"the bound IPv6 address", loopback, "[fd00::7]:4100", "fd00::7", true},
        {"a wildcard bind names no address", loopback, "0.0.0.0:4100", "0.0.0.0", false},
        {"another address of a wildcard bind", loopback, "192.168.1.7:4100", "0.0.0.0", false},
        {"a configured name", named, "accounts.example.com", "0.0.0.0", true},
        {"a configured name and port", named, "10.0.0.5:8080", "0.0.0.0", true},
        {"a configured name with another port", named, "accounts.example.com:8443", "0.0.0.0", false},
        {"a name that only ends like a configured one", named, "evil-accounts.example.com", "0.0.0.0", false},
        {"loopback still passes beside names", named, "localhost:4100", "0.0.0.0", true},
        {"any lets every name pass", any, "rebind.evil.example", "0.0.0.0", true},
        {"any lets a missing Host pass", any, "", "0.0.0.0", true},
    };
    // Every case is judged against bound port 4100, which is why the "another port" cases use 4101
    // and fail.
    for (const auto& c : cases) EXPECT_EQ(host_allowed(c.rule, c.host, c.bound, 4100), c.allowed) << c.name;
}

// The https default port 443 and the http default port 80 are dropped, letters are lowercased and
// the trailing path is ignored. A custom scheme or an empty authority gives no Host.
TEST(HostRule, OriginAuthorityIsTheHostABrowserSends) {
    // origin -> the Host a browser sends for it ("" when it has none)
    const std::pair<const char*, const char*> cases[] = {
        {"https://accounts.example.com", "accounts.example.com"},
        {"https://accounts.example.com:443", "accounts.example.com"},
        {"https://accounts.example.com:8443", "accounts.example.com:8443"},
        {"http://Accounts.Example.com:80/", "accounts.example.com"},
        {"http://127.0.0.1:47600", "127.0.0.1:47600"},
        {"http://[::1]:47600", "[::1]:47600"},
        {"lanterna-app://app", ""},
        {"https://", ""},
    };
    // `value_or("")` maps an origin with no authority to the empty string the table expects.
    for (const auto& [origin, host] : cases) EXPECT_EQ(origin_authority(origin).value_or(""), host) << origin;
}

class HostRuleServer : public ::testing::Test {
protected:
    // Routes, host rule and guard are all set before listen, so the first request already meets
    // the rule.
    void start(HostRule rule) {
        server.route("POST", "/echo", [](Request& req) { return Response::text(200, req.body); });
        server.route("POST", "/webhooks/x", [](Request&) { return Response::text(200, "hook"); });
        server.set_host_rule(std::move(rule));
        // The guard never refuses. It only counts, so `guard_runs` shows whether a request got
        // past the host check.
        server.set_guard([this](const Request&) -> std::optional<Response> {
            ++guard_runs;
            return std::nullopt;
        });
        // Port 0 lets the system pick a free port, and listen's result carries the one chosen.
        auto bound = server.listen("127.0.0.1", 0);
        ASSERT_TRUE(bound.ok()) << bound.error();
        port = *bound;
    }
    std::string post(const std::string& path, const std::string& host) {
        RawClient client(port);
        std::string body = "{\"path\":\"/etc\"}";
        // The Host header is the argument verbatim, so a test can present any name, with or
        // without a port.
        client.send("POST " + path + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        return client.read_response();
    }
    HttpServer server;
    std::uint16_t port = 0;
    // Atomic because the guard increments it on a server thread while the test thread reads it.
    std::atomic<int> guard_runs{0};
};

TEST_F(HostRuleServer, ForeignHostIsRefusedBeforeTheGuardAndTheRoute) {
    HostRule rule;
    // `rfind(prefix, 0) == 0` is a prefix test: every path under /webhooks/ skips the host check.
    rule.exempt = [](const Request& req) { return req.path.rfind("/webhooks/", 0) == 0; };
    start(std::move(rule));

    auto refused = post("/echo", "rebind.evil.example");
    // With no custom refusal set, the rule answers 421 with a JSON body carrying a code and a
    // message that names the refused host.
    EXPECT_EQ(status_of(refused), 421) << refused;
    auto json = parse_json(body_of(refused));
    ASSERT_TRUE(json.ok()) << refused;
    EXPECT_EQ((*json)["code"], "host_not_allowed");
    EXPECT_NE((*json)["message"].get<std::string>().find("rebind.evil.example"), std::string::npos);
    EXPECT_EQ(guard_runs, 0) << "the guard never sees a foreign Host";

    auto own = post("/echo", "localhost:" + std::to_string(port));
    EXPECT_EQ(status_of(own), 200) << own;
    EXPECT_EQ(body_of(own), "{\"path\":\"/etc\"}");
    // tunnel.example would be refused on /echo. Only the exempt prefix lets it through.
    EXPECT_EQ(status_of(post("/webhooks/x", "tunnel.example")), 200) << "an exempt path passes under any name";
}

TEST_F(HostRuleServer, ProgramMayAnswerTheRefusalInItsOwnWords) {
    HostRule rule;
    // A refusal callback replaces the default 421 JSON answer wholesale, both status and body.
    rule.refusal = [](const Request&) { return Response::json(403, R"({"error":"Forbidden host"})"); };
    start(std::move(rule));
    // The port matches the bound one and only the name is foreign, so the refusal rests on the
    // name alone.
    auto refused = post("/echo", "evil.example:" + std::to_string(port));
    EXPECT_EQ(status_of(refused), 403);
    EXPECT_EQ(body_of(refused), R"({"error":"Forbidden host"})");
}

}  // namespace
}  // namespace lanterna::net
