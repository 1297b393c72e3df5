/*
 * Tests how remote workspaces are built and how create and update commands change them in the
 * saved workspace state. build_remote_workspace validates RemoteFields, trims them, and derives a
 * name and an id. workspace_create_remote and workspace_update_remote load the state, apply the
 * change, save, and return the resulting list. An update keeps the stored id. Only the next
 * load_workspace_state recomputes it from baseUrl and directory.
 */
#include <gtest/gtest.h>

#include "workspace/local_commands.h"
#include "workspace/remote_commands.h"
#include "workspace_fixture.h"

using namespace lanterna;
using namespace lanterna::testing;

namespace {

// Leaves remote_type at its default, which the tests below treat as an opencode remote, and sets
// only the base URL.
RemoteFields opencode(const std::string& url) {
    RemoteFields f;
    f.base_url = url;
    return f;
}

}  // namespace

TEST(RemoteValidation, CreateErrors) {
    struct Case {
        RemoteFields fields;
        std::string error;
    } cases[] = {
        {opencode("  "), "baseUrl is required"},
        {opencode("HTTP://host"), "baseUrl must start with http:// or https://"},
        {opencode("ftp://host"), "baseUrl must start with http:// or https://"},
        {[] {
             auto f = opencode("http://h");
             f.remote_type = "quillion";
             return f;
         }(),
         "quillionHostUrl is required for Lanterna remote"},
        {[] {
             auto f = opencode("http://h");
             f.remote_type = "quillion";
             f.quillion_host_url = "  ";
             return f;
         }(),
         "quillionHostUrl is required for Lanterna remote"},
        {[] {
             auto f = opencode("http://h");
             f.remote_type = "quillion";
             f.quillion_host_url = "Https://q";
             return f;
         }(),
         "quillionHostUrl must start with http:// or https://"},
    };
    for (const auto& c : cases) {
        auto r = build_remote_workspace(c.fields, 1);
        ASSERT_FALSE(r.ok()) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(RemoteValidation, NamesAndIds) {
    // With no other name given, the trimmed base URL becomes the name. An opencode remote gets
    // preset "remote" and an empty path.
    auto plain = build_remote_workspace(opencode(" http://h:1 "), 5).value();
    EXPECT_EQ(plain.name, "http://h:1");
    EXPECT_EQ(plain.base_url, "http://h:1");
    EXPECT_EQ(plain.id, remote_workspace_id("http://h:1", std::nullopt));
    EXPECT_EQ(plain.preset, "remote");
    EXPECT_EQ(plain.path, "");

    auto q = opencode("http://h");
    q.remote_type = "quillion";
    q.quillion_host_url = " https://q ";
    q.quillion_workspace_id = " w1 ";
    q.quillion_token = "  ";
    // For a quillion remote the name is the trimmed host URL. The id is keyed on host and trimmed
    // workspace id, and a whitespace-only token becomes unset.
    auto qw = build_remote_workspace(q, 5).value();
    EXPECT_EQ(qw.name, "https://q");
    EXPECT_EQ(qw.id, quillion_workspace_id("https://q", std::string("w1")));
    EXPECT_EQ(qw.quillion_workspace_id, " w1 ");  // kept as given
    EXPECT_FALSE(qw.quillion_token);

    auto named = opencode("http://h");
    named.display_name = " Shown ";
    named.quillion_workspace_name = "Remote WS";
    named.directory = " /srv ";
    named.quillion_host_url = "not-a-url";  // not checked for opencode remotes
    // The quillion workspace name wins over the display name here. The trimmed directory becomes
    // the path.
    auto nw = build_remote_workspace(named, 5).value();
    EXPECT_EQ(nw.name, "Remote WS");
    EXPECT_EQ(nw.path, "/srv");
    EXPECT_EQ(nw.quillion_host_url, "not-a-url");
}

class RemoteCommands : public WorkspaceTest {};

// Both creations derive the same id from the same URL, so the second replaces the first instead of
// adding a copy.
TEST_F(RemoteCommands, CreateTwiceLeavesOneSelected) {
    ASSERT_TRUE(workspace_create_remote(opencode("http://h:1")).ok());
    auto list = workspace_create_remote(opencode("http://h:1"));
    ASSERT_TRUE(list.ok());
    ASSERT_EQ(list->workspaces.size(), 1u);
    EXPECT_EQ(list->selected_id, list->workspaces[0].id);
}

TEST_F(RemoteCommands, UpdateFieldsAndReloadMovesTheId) {
    auto created = workspace_create_remote([] {
        auto f = opencode("http://h:1");
        f.display_name = "Old";
        f.quillion_token = "tok";
        return f;
    }());
    auto id = created->selected_id;

    // The fields carry a blank display name, a blank token and a new directory.
    RemoteFields blank_name;
    blank_name.display_name = "  ";
    blank_name.quillion_token = " ";
    blank_name.directory = "/new/dir";
    // The padded id is trimmed before lookup. A blank display name keeps the old one, a blank
    // token clears the stored token, and the directory sets both directory and path.
    auto updated = workspace_update_remote(" " + id + " ", blank_name);
    ASSERT_TRUE(updated.ok()) << updated.error();
    const auto& w = updated->workspaces[0];
    EXPECT_EQ(w.display_name, "Old");
    EXPECT_FALSE(w.quillion_token);
    EXPECT_EQ(w.directory, "/new/dir");
    EXPECT_EQ(w.path, "/new/dir");
    EXPECT_EQ(w.id, id);  // not recomputed by the update

    // Loading runs the id migration. The id is recomputed from baseUrl plus the new directory, and
    // the selection moves with it.
    auto reloaded = load_workspace_state().value();
    EXPECT_EQ(reloaded.workspaces[0].id, remote_workspace_id("http://h:1", std::string("/new/dir")));
    EXPECT_EQ(reloaded.selected_workspace_id, reloaded.workspaces[0].id);
}

TEST_F(RemoteCommands, UpdateRulesTable) {
    auto id = workspace_create_remote(opencode("http://h:1"))->selected_id;
    RemoteFields bad_url;
    bad_url.base_url = "htp://x";
    // Validation fails before anything is saved, so the display name sent alongside the bad URL is
    // not stored.
    bad_url.display_name = "Never stored";
    EXPECT_EQ(workspace_update_remote(id, bad_url).error(), "baseUrl must start with http:// or https://");
    EXPECT_FALSE(load_workspace_state()->workspaces[0].display_name);

    RemoteFields bad_host;
    // A non-blank host URL is checked on update even though remote_type is not set to "quillion".
    bad_host.quillion_host_url = "q";
    EXPECT_EQ(workspace_update_remote(id, bad_host).error(), "quillionHostUrl must start with http:// or https://");

    RemoteFields name;
    name.quillion_workspace_name = " QName ";
    name.sandbox_backend = "docker";
    name.remote_type = "quillion";
    // The trimmed quillion workspace name becomes the name, and the "quillion" string is stored as
    // RemoteType::Quillion.
    auto r = workspace_update_remote(id, name).value();
    EXPECT_EQ(r.workspaces[0].name, "QName");  // no display name: the workspace name is shown
    EXPECT_EQ(r.workspaces[0].sandbox_backend, "docker");
    EXPECT_EQ(r.workspaces[0].remote_type, RemoteType::Quillion);

    // Errors come in this order: a blank id, an id not in the state, then an id of a local
    // workspace.
    EXPECT_EQ(workspace_update_remote("  ", {}).error(), "workspaceId is required");
    EXPECT_EQ(workspace_update_remote("ws_000000000000", {}).error(), "Unknown workspaceId");
    auto folder = make_folder("local");
    auto local = workspace_create({folder, "L", "minimal"})->selected_id;
    EXPECT_EQ(workspace_update_remote(local, {}).error(), "workspaceId is not remote");
}

// The state file holds the token, and it is saved with mode 0600.
TEST_F(RemoteCommands, TokensAreStoredOwnerOnly) {
    auto f = opencode("https://h");
    f.quillion_token = "secret";
    ASSERT_TRUE(workspace_create_remote(f).ok());
    EXPECT_EQ(file_mode(state_file()), 0600u);
}
