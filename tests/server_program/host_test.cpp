// A server on loopback answers only to its own loopback names: a page on a rebound DNS name gets nothing, not
// even the open health answer, whatever token it holds.
#include <gtest/gtest.h>

#include "server_program/server_program.h"

namespace lanterna::testing {
namespace {

TEST_F(ServerProgramTest, LoopbackServerRefusesForeignHostNames) {
    auto server = start();
    ASSERT_TRUE(server);
    std::string port = std::to_string(server->port);
    struct Case {
        std::string host;
        const char* path;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, "/health", 200},
        {"localhost:" + port, "/workspaces", 200},
        {"[::1]:" + port, "/health", 200},
        {"rebind.evil.example", "/health", 421},
        {"rebind.evil.example:" + port, "/workspaces", 421},
        {"127.0.0.1:1", "/health", 421},
    };
    for (const auto& c : cases) {
        auto headers = bearer(kClientToken);
        headers.emplace("Host", c.host);
        auto answer = server->client().Get(c.path, headers);
        ASSERT_TRUE(answer) << c.host;
        EXPECT_EQ(answer->status, c.status) << c.host << " " << c.path << ": " << answer->body;
        if (c.status == 421) {
            EXPECT_EQ(body_json(answer)["code"], "host_not_allowed") << c.host;
        }
    }
}

}  // namespace
}  // namespace lanterna::testing
