// The owner token a running server hands out for its host token: reading the answer, and the one request the
// desktop's server and a detached sandbox host both make.
#include <gtest/gtest.h>

#include "core/json.h"
#include "paths/paths.h"
#include "quillion_server/owner_token.h"
#include "runtime/support/local_server.h"

namespace lanterna {
namespace {

TEST(OwnerTokenTest, AnswersAndTheirToken) {
    struct Case {
        const char* body;
        std::optional<std::string> token;
    };
    const Case cases[] = {
        {R"({"token":" abc "})", "abc"},        {R"({"token":"   "})", std::nullopt}, {R"({"token":5})", std::nullopt},
        {R"({"scope":"owner"})", std::nullopt}, {R"(["abc"])", std::nullopt},         {"<html>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(owner_token_from_answer(c.body), c.token) << c.body;
    EXPECT_EQ(std::string(kDesktopOwnerTokenBody).size(), 56u);
}

// Hands out "tok-{label}" to the right host token, 401 to any other.
void token_routes(httplib::Server& server) {
    server.Post("/tokens", [](const httplib::Request& req, httplib::Response& res) {
        if (req.get_header_value("X-Quillion-Host-Token") != "host-1" ||
            req.get_header_value("Content-Type") != "application/json") {
            res.status = 401;
            res.set_content(R"({"error":"unauthorized"})", "application/json");
            return;
        }
        auto body = Json::parse(req.body);
        res.set_content(Json{{"token", "tok-" + body.value("label", std::string())}}.dump(), "application/json");
    });
}

TEST(OwnerTokenTest, RequestCarriesTheHostTokenAndTheCallersLabel) {
    testing::LocalServer s(token_routes);
    EXPECT_EQ(request_owner_token(s.url(), "host-1", kDesktopOwnerTokenBody), "tok-Lanterna desktop owner token");
    EXPECT_EQ(request_owner_token(s.url(), "host-1", kDetachedOwnerTokenBody), "tok-Lanterna detached owner token");
    EXPECT_EQ(request_owner_token(s.url(), "other", kDesktopOwnerTokenBody), std::nullopt) << "refused";

    auto closed = free_port();
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(request_owner_token("http://127.0.0.1:" + std::to_string(*closed), "host-1", kDesktopOwnerTokenBody),
              std::nullopt)
        << "nobody listening";
}

}  // namespace
}  // namespace lanterna
