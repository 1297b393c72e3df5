// The account service answers to its loopback names, its bound address and the public origin's name (which a
// proxy in front may pass on), and to nothing else.
#include <gtest/gtest.h>

#include "accounts_program/accounts_program.h"

namespace lanterna::testing {
namespace {

class AccountsHost : public AccountsProgramTest {};

TEST_F(AccountsHost, OnlyItsOwnNamesAreAnswered) {
    auto server = start({"--public-origin", "https://accounts.example.com"});
    ASSERT_TRUE(server);
    std::string port = std::to_string(server->port);
    struct Case {
        std::string host;
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"localhost:" + port, 200},
        {"accounts.example.com", 200},
        {"Accounts.Example.com", 200},
        {"accounts.example.com:" + port, 421},
        {"rebind.evil.example", 421},
        {"rebind.evil.example:" + port, 421},
    };
    for (const auto& c : cases) {
        auto answer = server->client().Get("/auth/providers", {{"Host", c.host}});
        ASSERT_TRUE(answer) << c.host;
        EXPECT_EQ(answer->status, c.status) << c.host << ": " << answer->body;
        if (c.status == 421) {
            EXPECT_EQ(body_json(answer)["code"], "host_not_allowed") << c.host;
        }
    }
}

}  // namespace
}  // namespace lanterna::testing
