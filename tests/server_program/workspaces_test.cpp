// The served workspaces: the app's own ids, the list with the engine's folder and URL, and every route again
// under /w/{id}, where it acts for that workspace.
#include <gtest/gtest.h>

#include "server_program/server_program.h"
#include "workspace/state.h"

namespace lanterna::testing {
namespace {

TEST_F(ServerProgramTest, WorkspacesCarryTheAppsIdsAndAreMountedUnderTheirIds) {
    std::filesystem::create_directories(root / "one");
    std::filesystem::create_directories(root / "two");
    // The link is a second spelling of folder "one", so the three flags below name only two
    // distinct workspaces.
    std::filesystem::create_symlink(root / "one", root / "one-link");
    // The engine's folder is given as "two", which is why the list later reports "two" as its
    // activeId.
    auto server = start({"--workspace", (root / "one").string(), "--workspace", (root / "two").string(), "--workspace",
                         (root / "one-link").string(), "--opencode-directory", (root / "two").string()});
    ASSERT_TRUE(server);
    // The expected ids are derived the same way the server is expected to derive them: normalize
    // the path, then hash it into an id. The link is never looked up by id because it should
    // collapse into "one".
    std::string one = local_workspace_id(normalize_local_path((root / "one").string()));
    std::string two = local_workspace_id(normalize_local_path((root / "two").string()));

    auto client = server->client();
    auto listed = client.Get("/workspaces", bearer(kClientToken));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200);
    auto body = body_json(listed);
    ASSERT_EQ(body["items"].size(), 2u) << "a second spelling of a folder is the same workspace: " << listed->body;
    auto item = body["items"][0];
    std::vector<std::string> keys;
    for (const auto& [k, v] : item.items()) keys.push_back(k);
    // The keys are compared as an ordered vector, so the server must emit them in exactly this
    // order and not merely include them.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "directory", "path", "opencode"}));
    EXPECT_EQ(item["id"], one);
    EXPECT_EQ(item["name"], "one");
    EXPECT_EQ(item["directory"], (root / "one").string());
    EXPECT_EQ(item["opencode"]["directory"], (root / "one").string());
    // The engine is reached through the server's own mount for that workspace, "/w/{id}/opencode",
    // rather than at any address of its own.
    EXPECT_EQ(item["opencode"]["baseUrl"], server->base_url() + "/w/" + one + "/opencode");
    EXPECT_EQ(body["items"][1]["id"], two);
    EXPECT_EQ(body["activeId"], two) << "the engine's folder";

    // Under a mount the routes behave as at the top, for that workspace.
    struct Case {
        std::string path;
        bool with_token;
        int status;
        // An empty `active` marks a case that is not a /workspaces answer, so the loop checks only
        // its status.
        std::string active;  // for /workspaces answers
    };
    // Health needs no token even under a mount. A bare "/w/{id}" or an unknown route gives 404,
    // and an id that matches no workspace also gives 404 instead of falling through to the
    // top-level routes.
    const Case cases[] = {
        {"/w/" + one + "/workspaces", true, 200, one},    {"/w/" + two + "/workspaces", true, 200, two},
        {"/w/" + one + "/health", false, 200, ""},        {"/w/" + one + "/tokens", true, 200, ""},
        {"/w/" + one + "/nothing", true, 404, ""},        {"/w/" + one, true, 404, ""},
        {"/w/ws_ffffffffffff/workspaces", true, 404, ""},
    };
    for (const auto& c : cases) {
        auto answer = c.with_token ? client.Get(c.path.c_str(), bearer(kClientToken)) : client.Get(c.path.c_str());
        ASSERT_TRUE(answer) << c.path;
        EXPECT_EQ(answer->status, c.status) << c.path << ": " << answer->body;
        // A mounted /workspaces answer marks its own workspace as active but still lists both. For
        // example, "/w/{one}/workspaces" reports activeId "one" where the top level reported
        // "two".
        if (!c.active.empty()) {
            EXPECT_EQ(body_json(answer)["activeId"], c.active) << c.path;
            EXPECT_EQ(body_json(answer)["items"].size(), 2u) << c.path;
        }
    }

    auto health = body_json(client.Get("/health"));
    EXPECT_EQ(health["ok"], true);
    EXPECT_EQ(health["workspaces"], 2);
    EXPECT_TRUE(health["version"].is_string());
    EXPECT_TRUE(health["uptimeMs"].is_number_unsigned());
}

TEST_F(ServerProgramTest, WithoutWorkspacesTheListIsEmpty) {
    auto server = start();
    ASSERT_TRUE(server);
    // The list is asked for with the host token here, where the first test used the client token.
    auto body = body_json(server->client().Get("/workspaces", host_header(kHostToken)));
    EXPECT_EQ(body["items"], Json::array());
    // With no workspace, activeId is JSON null rather than a missing key or an empty string.
    EXPECT_TRUE(body["activeId"].is_null());
}

}  // namespace
}  // namespace lanterna::testing
