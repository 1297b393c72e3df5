// Shared bundles: the checks on publish with the sentences the interface shows, a published bundle's public page
// (escaped, no script) and data, the bundle service when one is configured, and fetching by URL, which reads this
// server's own bundles directly and never reaches a private, local or reserved address.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "quillion-server/bundle_fetch.h"
#include "quillion-server/bundle_format.h"
#include "server_program/server_program.h"

namespace lanterna::testing {
namespace {

using server_program::BundleUrl;

// A bundle service on a loopback port: takes published bundles, serves one bundle, redirects elsewhere, and
// answers one bundle that is too large.
class FakeBundleService {
public:
    // Each route answers one case the fetch tests need: a publish that records its body, one
    // readable bundle, a redirect to another host, an oversized body, and a 404 with a text body.
    FakeBundleService() {
        server_.Post("/b", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's thread while the test calls published(), so the list is
            // guarded by the mutex.
            std::lock_guard lock(mutex_);
            published_.push_back(req.body);
            // Every publish gets this same id back, whatever the body.
            res.set_content(R"({"id":"svc-bundle-0001"})", "application/json");
        });
        server_.Get("/b/svc-bundle-0001/data", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(R"({"schemaVersion":1,"type":"skill","name":"remote","content":"# R"})",
                            "application/json");
        });
        server_.Get("/b/elsewhere0/data", [](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            // The redirect points to a different host and port, which a fetch from this service
            // must refuse to follow.
            res.set_header("Location", "http://127.0.0.2:9/b/x/data");
        });
        server_.Get("/b/too-large0/data", [](const httplib::Request&, httplib::Response& res) {
            // This body is 9*1024*1024 bytes, larger than the limit the fetch reports in the test
            // below.
            res.set_content(std::string(9 * 1024 * 1024, ' '), "application/json");
        });
        server_.Get("/b/missing00/data", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("gone", "text/plain");
        });
        // bind_to_any_port picks a free loopback port and binds before the thread starts, so
        // base_url() is usable once the constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FakeBundleService() {
        // stop() makes listen_after_bind return, so join does not block.
        server_.stop();
        thread_.join();
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Returns a copy taken under the lock, so callers can use it while handlers keep appending.
    std::vector<std::string> published() const {
        std::lock_guard lock(mutex_);
        return published_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::string> published_;
};

// Sends JSON with the client token, so every route called through it is authenticated.
httplib::Result post(RunningServer& server, const std::string& path, const Json& body) {
    return server.client().Post(path.c_str(), bearer(kClientToken), body.dump(), "application/json");
}

// bundleType is copied from the payload's type, or "" if it has none. name is null and the timeout
// is five seconds.
Json publish_body(const Json& payload) {
    return Json{
        {"payload", payload}, {"bundleType", payload.value("type", "")}, {"name", nullptr}, {"timeoutMs", 5000}};
}

TEST(BundleAddresses, OnlyPublicUnicastAddressesAreFetched) {
    struct Case {
        const char* address;
        bool is_public;
    };
    // Both edges of a private block are checked: its last address is refused and the next one is
    // public. IPv4 addresses written in IPv6 mapped form are judged like the plain IPv4 address.
    // Loopback, link-local, unique-local, multicast, unspecified, documentation and translation
    // forms are refused, as is text that parses as no address.
    const Case cases[] = {
        {"93.184.216.34", true},
        {"8.8.8.8", true},
        {"2606:4700::1111", true},
        {"10.1.2.3", false},
        {"172.16.0.1", false},
        {"172.31.255.255", false},
        {"172.32.0.1", true},
        {"192.168.1.1", false},
        {"127.0.0.1", false},
        {"127.8.9.10", false},
        {"169.254.169.254", false},
        {"100.64.0.1", false},
        {"0.0.0.0", false},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"198.18.0.1", false},
        {"::1", false},
        {"::", false},
        {"fe80::1", false},
        {"fd00::1", false},
        {"ff02::1", false},
        {"::ffff:127.0.0.1", false},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"64:ff9b::a9fe:a9fe", false},
        {"2002:0a00:0001::1", false},
        {"2001:db8::1", false},
        {"not an address", false},
    };
    for (const auto& c : cases) EXPECT_EQ(server_program::is_public_address_text(c.address), c.is_public) << c.address;
}

TEST(BundleAddresses, UrlsAreParsedAndPointedAtTheData) {
    // error is the exact parse message. For a URL that parses, result is its text after
    // point_at_bundle_data.
    struct Case {
        const char* given;
        const char* error;  // or the URL after pointing at the data
        const char* result;
    };
    // A path ending in /b/<id> gets /data appended. An existing query is kept; otherwise
    // format=json is added. A leading path such as /w/ws_1 stays. A path naming no bundle is left
    // as given. Other schemes and URLs with a user or password are refused.
    const Case cases[] = {
        {"https://share.example/b/AbCdEfGh12", nullptr, "https://share.example/b/AbCdEfGh12/data?format=json"},
        {"http://127.0.0.1:8080/b/AbCdEfGh12/data", nullptr, "http://127.0.0.1:8080/b/AbCdEfGh12/data?format=json"},
        {"http://h.example/b/AbCdEfGh12?format=raw&x=1", nullptr, "http://h.example/b/AbCdEfGh12/data?format=raw&x=1"},
        {"http://[::1]:9/w/ws_1/b/AbCdEfGh12", nullptr, "http://[::1]:9/w/ws_1/b/AbCdEfGh12/data?format=json"},
        {"https://h.example/other", nullptr, "https://h.example/other"},
        {"ftp://h.example/b/AbCdEfGh12", "Bundle URL must use http(s).", nullptr},
        {"file:///etc/passwd", "Bundle URL must use http(s).", nullptr},
        {"not a url", "Invalid bundle URL.", nullptr},
        {"", "Invalid bundle URL.", nullptr},
        {"http://user:pw@h.example/b/AbCdEfGh12", "Bundle URL must not carry a user name or password.", nullptr},
    };
    for (const auto& c : cases) {
        auto parsed = server_program::parse_bundle_url(c.given);
        if (c.error) {
            ASSERT_FALSE(parsed) << c.given;
            EXPECT_EQ(parsed.error(), c.error) << c.given;
            continue;
        }
        ASSERT_TRUE(parsed) << c.given << ": " << parsed.error();
        // point_at_bundle_data rewrites the parsed URL in place. It is applied only after a
        // successful parse.
        server_program::point_at_bundle_data(*parsed);
        EXPECT_EQ(parsed->text(), c.result) << c.given;
    }
}

TEST(BundleFormat, SummariesFollowTheBundleType) {
    auto profile = server_program::validate_bundle(Json::parse(R"({"schemaVersion": 1, "type": "workspace-profile",
        "workspace": {"skills": [{"name": "a", "content": "x"}], "commands": [{"name": "c"}, {"name": "d"}],
                      "opencode": {}, "quillion": null, "files": [{"path": "p", "content": ""}, {"content": "no path"}]}})"));
    ASSERT_TRUE(profile);
    EXPECT_EQ((*profile)["name"], "Shared workspace profile");
    EXPECT_EQ((*profile)["workspace"]["files"].size(), 1u) << "files without a path are dropped";
    auto summary = server_program::summarize_bundle(*profile);
    EXPECT_EQ(summary.title, "Shared workspace profile");
    // The items are each skill's name, a counted and pluralised command total, a fixed label for
    // the opencode object, and a counted file total. The null quillion entry adds nothing.
    EXPECT_EQ(summary.items, (std::vector<std::string>{"a", "2 commands", "OpenCode config", "1 portable file"}));

    auto set = server_program::validate_bundle(Json::parse(R"({"type": "skills-set",
        "skills": [{"name": "one", "content": "x"}, {"name": "", "content": "x"}, {"name": "two"}]})"));
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)["name"], "Shared skills");
    EXPECT_EQ((*set)["schemaVersion"], 1);
    summary = server_program::summarize_bundle(*set);
    // The title counts importable skills, so a single skill uses the singular.
    EXPECT_EQ(summary.title, "Import 1 skill");
    EXPECT_EQ(summary.description, "Shared skills is ready to import into an existing worker or a new worker.");
    EXPECT_EQ(summary.items, (std::vector<std::string>{"one"}));
}

class BundleTest : public ServerProgramTest {};

TEST_F(BundleTest, PublishRefusesBadBundlesWithTheirSentences) {
    auto server = start();
    ASSERT_TRUE(server);
    struct Case {
        const char* name;
        Json body;
        const char* message;
    };
    // Each case checks one publish rule: the payload must be an object with schemaVersion 1, hold
    // content for its type, and have a known type. A bundleType given alongside it must match the
    // payload's type. Every refusal is 400 invalid_bundle with this exact sentence.
    const Case cases[] = {
        {"not an object", Json{{"payload", "text"}}, "Invalid bundle payload."},
        {"no payload", Json::object(), "Invalid bundle payload."},
        {"schema 2", publish_body(Json::parse(R"({"schemaVersion": 2, "type": "skill", "name": "a", "content": "b"})")),
         "Unsupported bundle schema version."},
        {"skill without content", publish_body(Json::parse(R"({"schemaVersion": 1, "type": "skill", "name": "a"})")),
         "Invalid skill bundle payload."},
        {"skill with blank name",
         publish_body(Json::parse(R"({"schemaVersion": 1, "type": "skill", "name": " ", "content": "b"})")),
         "Invalid skill bundle payload."},
        {"empty set",
         publish_body(Json::parse(R"({"schemaVersion": 1, "type": "skills-set", "skills": [{"name": "a"}]})")),
         "Skills set bundle has no importable skills."},
        {"profile without workspace",
         publish_body(Json::parse(R"({"schemaVersion": 1, "type": "workspace-profile", "workspace": []})")),
         "Workspace profile bundle is missing workspace payload."},
        {"other type", publish_body(Json::parse(R"({"schemaVersion": 1, "type": "theme"})")),
         "Unsupported bundle type: theme"},
        {"no type", Json{{"payload", Json::parse(R"({"schemaVersion": 1})")}}, "Unsupported bundle type: unknown"},
        {"type mismatch",
         Json{{"payload", Json::parse(R"({"schemaVersion": 1, "type": "skill", "name": "a", "content": "b"})")},
              {"bundleType", "skills-set"}},
         "`bundleType` (skills-set) does not match the bundle's type (skill)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = post(*server, "/share/bundles/publish", c.body);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 400) << got->body;
        EXPECT_EQ(body_json(got)["code"], "invalid_bundle");
        EXPECT_EQ(body_json(got)["message"], c.message);
    }
}

TEST_F(BundleTest, APublishedBundleHasAPublicEscapedPageAndItsData) {
    auto server = start();
    ASSERT_TRUE(server);
    Json bundle = Json::parse(R"({"schemaVersion": 1, "type": "skills-set",
        "name": "<script>alert('x')</script> & friends", "description": "Tools \"for\" <b>you</b>",
        "skills": [{"name": "<img src=x onerror=alert(1)>", "content": "# x"}, {"name": "dropped"}]})");
    auto published = post(*server, "/share/bundles/publish", publish_body(bundle));
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 200) << published->body;
    auto answer = body_json(published);
    std::string id = answer["id"];
    // Ids are 22 characters drawn only from the URL-safe alphabet of letters, digits, "-" and "_".
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // The url is this server's own base URL followed by /b/<id>.
    EXPECT_EQ(answer["url"], server->base_url() + "/b/" + id);
    EXPECT_EQ(answer["bundleType"], "skills-set");
    auto second = body_json(post(*server, "/share/bundles/publish", publish_body(bundle)));
    // Publishing identical content again creates a new id instead of reusing the first.
    EXPECT_NE(second["id"], id) << "every publish is a bundle of its own";

    auto client = server->client();  // no token from here on: these are public
    auto data = client.Get(("/b/" + id + "/data").c_str());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->status, 200);
    // rfind at position 0 tests that Content-Type starts with application/json, which allows a
    // charset suffix.
    EXPECT_EQ(data->get_header_value("Content-Type").rfind("application/json", 0), 0u);
    auto stored = body_json(data);
    // The stored data is the checked bundle, not the raw payload, so the skill without content is
    // absent.
    EXPECT_EQ(stored["skills"].size(), 1u) << "kept as checked: the skill without content is dropped";
    EXPECT_EQ(stored["name"], bundle["name"]);
    // format=json returns the same body as plain /data.
    EXPECT_EQ(body_json(client.Get(("/b/" + id + "/data?format=json").c_str())), stored);

    auto page = client.Get(("/b/" + id).c_str());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    // The policy allows only inline styles, so the page can load no script, image or other
    // resource.
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
    EXPECT_EQ(page->body.find("<script"), std::string::npos) << page->body;
    EXPECT_EQ(page->body.find("<img"), std::string::npos);
    EXPECT_EQ(page->body.find("<b>"), std::string::npos);
    // Text from the bundle appears HTML-escaped, including quotes, so tags in names and
    // descriptions show as text.
    EXPECT_NE(page->body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
    EXPECT_NE(page->body.find("Tools &quot;for&quot; &lt;b&gt;you&lt;/b&gt;"), std::string::npos);
    // The page links to its own data path.
    EXPECT_NE(page->body.find("href=\"/b/" + id + "/data\""), std::string::npos);

    struct Missing {
        std::string path;
        int status;
    };
    // An unknown id of the right length, a short id, an encoded path climb and an id with quote or
    // angle characters all answer 404 bundle_not_found, which is JSON, not a page.
    const Missing missing[] = {
        {"/b/AAAAAAAAAAAAAAAAAAAAAA", 404},
        {"/b/AAAAAAAAAAAAAAAAAAAAAA/data", 404},
        {"/b/short", 404},
        {"/b/..%2F..%2Fetc", 404},
        {"/b/a'b\"c<d>eeeeee", 404},
    };
    for (const auto& m : missing) {
        auto got = client.Get(m.path.c_str());
        ASSERT_TRUE(got) << m.path;
        EXPECT_EQ(got->status, m.status) << m.path;
        EXPECT_EQ(body_json(got)["code"], "bundle_not_found") << m.path;
    }
    // Reading is public, but publishing without a token is refused with 401.
    EXPECT_EQ(client.Post("/share/bundles/publish", publish_body(bundle).dump(), "application/json")->status, 401)
        << "publishing needs a token";
}

TEST_F(BundleTest, FetchReadsThisServersBundlesAndRefusesPrivateAddresses) {
    auto server = start();
    ASSERT_TRUE(server);
    Json bundle = Json::parse(R"({"schemaVersion": 1, "type": "skill", "name": "notes", "content": "# Notes"})");
    auto published = body_json(post(*server, "/share/bundles/publish", publish_body(bundle)));
    std::string url = published["url"];
    std::string id = published["id"];
    std::string port = std::to_string(server->port);
    // other_port differs from the server's port and stays within 1..65535, so loopback URLs on it
    // cannot point back at this server.
    std::string other_port = std::to_string(server->port == 65535 ? 65534 : server->port + 1);

    // These URLs name this server's own bundle, including through localhost on the same port. They
    // are answered with the stored bundle instead of being refused as loopback.
    for (const std::string& own :
         {url, url + "/data", url + "/data?format=json", "http://localhost:" + port + "/b/" + id}) {
        SCOPED_TRACE(own);
        auto got = post(*server, "/share/bundles/fetch", Json{{"bundleUrl", own}, {"timeoutMs", 3000}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, 200) << got->body;
        EXPECT_EQ(body_json(got), bundle);
    }

    struct Case {
        std::string url;
        int status;
        const char* code;
        const char* says;
    };
    // Refusals are 400 bundle_url_refused, and the message names the address or says "local" or
    // "private". A bad scheme or unparsable text is invalid_request. A URL on this server that is
    // not a bundle path is invalid_request, and an unknown id there is 404.
    const Case cases[] = {
        {"http://10.1.2.3/b/" + id, 400, "bundle_url_refused", "10.1.2.3"},
        {"http://127.0.0.1:" + other_port + "/b/" + id, 400, "bundle_url_refused", "127.0.0.1"},
        {"http://[::1]:" + other_port + "/b/" + id, 400, "bundle_url_refused", "::1"},
        {"http://localhost:" + other_port + "/b/" + id, 400, "bundle_url_refused", "local"},
        {"http://169.254.169.254/latest/meta-data/", 400, "bundle_url_refused", "169.254.169.254"},
        {"http://[::ffff:192.168.0.1]/b/" + id, 400, "bundle_url_refused", "private"},
        {"http://0.0.0.0:" + other_port + "/", 400, "bundle_url_refused", "0.0.0.0"},
        {"gopher://h.example/x", 400, "invalid_request", "Bundle URL must use http(s)."},
        {"::not a url::", 400, "invalid_request", "Invalid bundle URL."},
        {"http://127.0.0.1:" + port + "/workspaces", 400, "invalid_request", "names no bundle"},
        {"http://127.0.0.1:" + port + "/b/AAAAAAAAAAAAAAAAAAAAAA", 404, "bundle_not_found", "AAAAAAAAAAAAAAAAAAAAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto got = post(*server, "/share/bundles/fetch", Json{{"bundleUrl", c.url}, {"timeoutMs", 3000}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status) << got->body;
        EXPECT_EQ(body_json(got)["code"], c.code);
        EXPECT_NE(body_json(got)["message"].get<std::string>().find(c.says), std::string::npos) << got->body;
    }
    // A body without bundleUrl is refused before any address check.
    auto missing = post(*server, "/share/bundles/fetch", Json{{"timeoutMs", 3000}});
    EXPECT_EQ(missing->status, 400);
    EXPECT_EQ(body_json(missing)["message"], "`bundleUrl` is required");
}

TEST_F(BundleTest, AConfiguredServiceTakesPublishedBundlesAndIsReadWithinItsLimits) {
    FakeBundleService service;
    // The service URL is given with a trailing slash, and the returned URL below still joins base
    // and path with a single slash.
    auto server = start({}, token_env({{"QUILLION_BUNDLE_SERVICE_URL", service.base_url() + "/"}}));
    ASSERT_TRUE(server);
    Json bundle = Json::parse(R"({"schemaVersion": 1, "type": "skill", "name": "notes", "content": "# Notes"})");
    auto published = post(*server, "/share/bundles/publish", publish_body(bundle));
    ASSERT_TRUE(published);
    ASSERT_EQ(published->status, 200) << published->body;
    // The returned URL is the service's base, /b/ and the id the service answered, not a local id.
    EXPECT_EQ(body_json(published)["url"], service.base_url() + "/b/svc-bundle-0001");
    ASSERT_EQ(service.published().size(), 1u);
    auto sent = Json::parse(service.published()[0]);
    EXPECT_EQ(sent["bundleType"], "skill");
    // The server forwards the bundleType and the payload unchanged to the service.
    EXPECT_EQ(sent["payload"], bundle);

    struct Case {
        std::string path;
        int status;
        const char* says;
    };
    // The service listens on loopback but is still fetched, so the configured service's address is
    // not refused as private. A redirect to another host, a body over the limit, or a non-success
    // status each become 502 bundle_fetch_failed. The message names the cause, with the status and
    // the body text for the 404.
    const Case cases[] = {
        {"/b/svc-bundle-0001", 200, nullptr},
        {"/b/elsewhere0", 502, "redirects to another site (http://127.0.0.2:9)"},
        {"/b/too-large0", 502, "larger than 8388608 bytes"},
        {"/b/missing00", 502, "(404): gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto got = post(*server, "/share/bundles/fetch",
                        Json{{"bundleUrl", service.base_url() + c.path}, {"timeoutMs", 5000}});
        ASSERT_TRUE(got);
        EXPECT_EQ(got->status, c.status) << got->body;
        if (c.says) {
            EXPECT_EQ(body_json(got)["code"], "bundle_fetch_failed");
            EXPECT_NE(body_json(got)["message"].get<std::string>().find(c.says), std::string::npos) << got->body;
        } else {
            // A successful fetch returns the service's bundle itself, whose name is "remote".
            EXPECT_EQ(body_json(got)["name"], "remote");
        }
    }
}

}  // namespace
}  // namespace lanterna::testing
