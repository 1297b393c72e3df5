/*
 * These tests run the router program as a child process against local servers that answer like the
 * Feishu, DingTalk and WeChat APIs, plus a scripted engine that echoes prompts as "echo: ...".
 * Each test registers identities through the router's HTTP API, then either posts webhook
 * callbacks or lets the router poll. It then checks what reached the engine and what went back to
 * the platform. The /health counters (inbound, outbound, refused, errors) are read afterwards,
 * usually through wait_health, because answers go out after the callback has been acknowledged.
 * The cases cover token and signature checks, time windows, replay refusal that survives a
 * restart, secrets kept from an identity whose address changes, QR sign-in with long polling, and
 * how failures are counted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "core/clock.h"
#include "core/text.h"
#include "router_program/router_fixture.h"
#include "zudivodu-rozaza/config.h"
#include "zudivodu-rozaza/signing.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngine;
using testing::FakeFeishu;
using testing::feishu_event;
using testing::LocalServer;
using testing::reply_json;
using testing::RouterProcess;
using testing::run_router;

// Grants the token t-ding only for the secret ding-secret and answers any other secret with 400.
// Both send endpoints share one handler that rejects any other token with 401, so a send succeeds
// only after a correct token exchange.
class FakeDingTalk : public LocalServer {
public:
    FakeDingTalk() {
        on("POST", "/v1.0/oauth2/accessToken", [](const httplib::Request& req, httplib::Response& res) {
            auto body = Json::parse(req.body);
            if (body["appSecret"] != "ding-secret") return reply_json(res, Json{{"message", "bad secret"}}, 400);
            reply_json(res, Json{{"accessToken", "t-ding"}, {"expireIn", 7200}});
        });
        auto send = [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("x-acs-dingtalk-access-token") != "t-ding")
                return reply_json(res, Json{{"message", "bad token"}}, 401);
            reply_json(res, Json{{"processQueryKey", "k1"}});
        };
        on("POST", "/v1.0/robot/oToMessages/batchSend", send);
        on("POST", "/v1.0/robot/groupMessages/send", send);
    }
};

// WeChat's bot API: the sign-in confirms on the third status poll; the first long poll brings one message.
class FakeWeChat : public LocalServer {
public:
    FakeWeChat() {
        on("GET", "/ilink/bot/get_bot_qrcode", [](const httplib::Request&, httplib::Response& res) {
            reply_json(res, Json{{"qrcode", "qr-1"}, {"qrcode_img_content", "https://qr.example/qr-1"}});
        });
        // Only polls for qr-1 are counted; any other code gets ret -1. The count makes the answers
        // wait, then scaned, then confirmed on the third poll, and the confirmation carries bot
        // token bt-1 and the bot's account id.
        on("GET", "/ilink/bot/get_qrcode_status", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("qrcode") != "qr-1") return reply_json(res, Json{{"ret", -1}});
            int n = ++status_polls;
            if (n == 1) return reply_json(res, Json{{"status", "wait"}});
            if (n == 2) return reply_json(res, Json{{"status", "scaned"}});
            reply_json(res, Json{{"status", "confirmed"},
                                 {"bot_token", "bt-1"},
                                 {"ilink_bot_id", "bot@im.bot"},
                                 {"ilink_user_id", "owner@im.wechat"}});
        });
        // Long polls must carry bt-1 from the confirmation, or they get ret -14. The first
        // authorized poll returns one text message with context token ctx-1. Later polls sleep
        // 200ms and return nothing, so the router's loop cannot spin. Every reply hands back
        // cursor c1.
        on("POST", "/ilink/bot/getupdates", [this](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != "Bearer bt-1") return reply_json(res, Json{{"ret", -14}});
            if (++update_polls == 1) {
                Json item = {{"type", 1}, {"text_item", {{"text", "hi there"}}}};
                Json msg = {{"message_id", 77},
                            {"from_user_id", "alice@im.wechat"},
                            {"message_type", 1},
                            {"context_token", "ctx-1"},
                            {"item_list", Json::array({item})}};
                return reply_json(res, Json{{"ret", 0}, {"msgs", Json::array({msg})}, {"get_updates_buf", "c1"}});
            }
            std::this_thread::sleep_for(200ms);
            reply_json(res, Json{{"ret", 0}, {"msgs", Json::array()}, {"get_updates_buf", "c1"}});
        });
        on("POST", "/ilink/bot/sendmessage", [](const httplib::Request&, httplib::Response& res) {
            reply_json(res, Json{{"ret", 0}});
        });
    }
    // These are atomic because the handlers run on server threads while the test reads the counts.
    std::atomic<int> status_polls{0}, update_polls{0};
};

class RouterChannelsTest : public testing::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // Clearing the router's config and token variables and the engine credentials keeps the
        // outer environment from pointing the router elsewhere or adding authentication.
        for (const char* name : {"ZUDIVODU_ROZAZA_CONFIG", "ZUDIVODU_ROZAZA_TOKEN", "OPENCODE_SERVER_USERNAME",
                                 "OPENCODE_SERVER_PASSWORD"})
            set_env(name, std::nullopt);
        std::filesystem::create_directories(root / "ws");
        // One scripted engine runs per test and records every hit. Its url is handed to each
        // RouterProcess.
        engine.start();
    }
    std::string ws() const { return (root / "ws").string(); }
    FakeEngine engine;
};

TEST_F(RouterChannelsTest, FeishuMessageReachesTheEngineAndTheAnswerGoesBack) {
    FakeFeishu feishu;
    feishu.start();
    RouterProcess router(root / "ws", engine.url());
    router.json("POST", "/identities/feishu",
                Json{{"appId", "cli_1"}, {"appSecret", "sec"}, {"verificationToken", "vt"}, {"baseUrl", feishu.url()}});

    // The url_verification handshake echoes the challenge when the verification token matches.
    auto challenge = router.json("POST", "/webhooks/feishu/default",
                                 Json{{"type", "url_verification"}, {"token", "vt"}, {"challenge", "c-42"}});
    EXPECT_EQ(challenge, Json({{"challenge", "c-42"}}));

    router.json("POST", "/webhooks/feishu/default", feishu_event("vt", "om_a", "@_user_1 hello"));
    auto sent = feishu.wait_for("/open-apis/im/v1/messages", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].params["receive_id_type"], "open_id");
    auto body = Json::parse(sent[0].body);
    EXPECT_EQ(body["receive_id"], "ou_alice");
    // The mention placeholder "@_user_1 " is stripped before the prompt, so the engine echoes only
    // "hello".
    EXPECT_EQ(Json::parse(body["content"].get<std::string>())["text"], "echo: hello") << "mention placeholder dropped";
    auto prompts = engine.hits_on("/session/ses_1/message");
    ASSERT_EQ(prompts.size(), 1u);
    // Because the identity is open, an unknown sender is bound to the router's workspace, and
    // prompts go to the engine with that directory.
    EXPECT_EQ(prompts[0].params["directory"], ws()) << "an open identity binds a new peer to the workspace";
    Json bindings;
    // The binding is written only after the answer went out, so the test polls /bindings up to 200
    // times at 10ms, about two seconds.
    for (int i = 0; i < 200 && bindings.empty(); ++i) {
        bindings = router.json("GET", "/bindings?channel=feishu")["items"];
        if (bindings.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(bindings.size(), 1u) << "written once the answer went out";
    EXPECT_EQ(bindings[0]["peerId"], "ou_alice");

    // A retried delivery is dropped; the next message reuses the peer's engine session.
    router.json("POST", "/webhooks/feishu/default", feishu_event("vt", "om_a", "hello"));
    router.json("POST", "/webhooks/feishu/default", feishu_event("vt", "om_b", "again"));
    feishu.wait_for("/open-apis/im/v1/messages", 2);
    // Both new messages used session ses_1, and only one session was ever created.
    EXPECT_EQ(engine.sessions, 1);
    EXPECT_EQ(engine.hits_on("/session/ses_1/message").size(), 2u);

    auto health = router.wait_health([](const Json& h) { return h["channels"]["feishu"]["outbound"] == 2; });
    // inbound is 2, not 3, because the repeated om_a delivery is dropped before it is counted.
    EXPECT_EQ(health["channels"]["feishu"]["inbound"], 2) << "the repeated delivery is not counted";
    EXPECT_EQ(health["activity"]["outbound"], 2);
}

// Three identities are registered. tok checks the verification token. enc checks a signature over
// an encrypted body with key ek. bare has neither check, and its callbacks are refused.
TEST_F(RouterChannelsTest, FeishuCallbacksThatAreNotSignedAreRefused) {
    FakeFeishu feishu;
    feishu.start();
    RouterProcess router(root / "ws", engine.url());
    router.json(
        "POST", "/identities/feishu",
        Json{
            {"id", "tok"}, {"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}, {"baseUrl", feishu.url()}});
    router.json(
        "POST", "/identities/feishu",
        Json{{"id", "enc"}, {"appId", "a"}, {"appSecret", "s"}, {"encryptKey", "ek"}, {"baseUrl", feishu.url()}});
    router.json("POST", "/identities/feishu", Json{{"id", "bare"}, {"appId", "a"}, {"appSecret", "s"}});

    // The inner event carries an empty token, so only the signature can vouch for the sealed body.
    std::string inner = to_compact_json(feishu_event("", "om_e", "sealed"));
    std::string sealed =
        to_compact_json(Json{{"encrypt", router_program::feishu_encrypt(inner, "ek", "0123456789abcdef")}});
    std::string seconds = std::to_string(now_ms() / 1000);
    // Signs the timestamp, nonce n1, key and body together. Signing with a key other than ek must
    // fail.
    auto signed_headers = [&](const std::string& body, const std::string& key) {
        return std::vector<HttpHeader>{
            {"X-Lark-Request-Timestamp", seconds},
            {"X-Lark-Request-Nonce", "n1"},
            {"X-Lark-Signature", router_program::feishu_signature(seconds, "n1", key, body)}};
    };
    auto post_raw = [&](const std::string& path, const std::string& body, std::vector<HttpHeader> headers) {
        HttpRequest request;
        request.method = "POST";
        request.url = router.url(path);
        request.body = body;
        request.headers = std::move(headers);
        return http_send(request)->status;
    };

    struct Case {
        const char* name;
        std::string path;
        std::string body;
        std::vector<HttpHeader> headers;
        int status;
    };
    // Six cases are expected to give 401, one 400 for a body that is not JSON, one 404 for an
    // unknown identity id, and one 200 for the only callback that is both signed and sealed with
    // ek.
    std::vector<Case> cases = {
        {"wrong verification token",
         "/webhooks/feishu/tok",
         to_compact_json(feishu_event("guess", "om_1", "x")),
         {},
         401},
        {"no token at all", "/webhooks/feishu/tok", to_compact_json(feishu_event("", "om_2", "x")), {}, 401},
        {"identity without any check",
         "/webhooks/feishu/bare",
         to_compact_json(feishu_event("", "om_3", "x")),
         {},
         401},
        {"encrypted but unsigned", "/webhooks/feishu/enc", sealed, {}, 401},
        {"signed with another key", "/webhooks/feishu/enc", sealed, signed_headers(sealed, "other"), 401},
        {"plain body for an encrypting identity", "/webhooks/feishu/enc",
         to_compact_json(feishu_event("", "om_4", "x")),
         signed_headers(to_compact_json(feishu_event("", "om_4", "x")), "ek"), 401},
        {"not JSON", "/webhooks/feishu/tok", "garbage", {}, 400},
        {"unknown identity", "/webhooks/feishu/nobody", "{}", {}, 404},
        {"signed and sealed", "/webhooks/feishu/enc", sealed, signed_headers(sealed, "ek"), 200},
    };
    for (const auto& c : cases) EXPECT_EQ(post_raw(c.path, c.body, c.headers), c.status) << c.name;

    auto sent = feishu.wait_for("/open-apis/im/v1/messages", 1);
    ASSERT_EQ(sent.size(), 1u) << "only the genuine callback reached the engine";
    EXPECT_EQ(Json::parse(Json::parse(sent[0].body)["content"].get<std::string>())["text"], "echo: sealed");
    auto health = router.json("GET", "/health");
    // refused is 6, matching the six 401 cases; the 400 and 404 answers are not counted as
    // refusals.
    EXPECT_EQ(health["channels"]["feishu"]["refused"], 6);
}

TEST_F(RouterChannelsTest, DingTalkSignedCallbackIsAnsweredAndForgeriesRefused) {
    FakeDingTalk ding;
    ding.start();
    RouterProcess router(root / "ws", engine.url());
    router.json("POST", "/identities/dingtalk",
                Json{{"clientId", "ding-app"}, {"clientSecret", "ding-secret"}, {"baseUrl", ding.url()}});
    // Sends the timestamp and sign headers. The signature covers only the timestamp and the
    // secret, not the body.
    auto callback = [&](const Json& body, const std::string& timestamp, const std::string& sign) {
        HttpRequest request;
        request.method = "POST";
        request.url = router.url("/webhooks/dingtalk/default");
        request.body = to_compact_json(body);
        request.headers = {{"Content-Type", "application/json"}, {"timestamp", timestamp}, {"sign", sign}};
        return http_send(request)->status;
    };
    Json dm = {{"msgtype", "text"},
               {"text", {{"content", " what time is it "}}},
               {"msgId", "m1"},
               {"conversationType", "1"},
               {"senderStaffId", "staff1"},
               {"conversationId", "cidX"}};
    std::string now = std::to_string(now_ms());
    // stale is six minutes old in milliseconds, outside the accepted window.
    std::string stale = std::to_string(now_ms() - 6 * 60 * 1000);
    using router_program::dingtalk_signature;
    // The three forgeries are a wrong secret, a correctly signed but stale timestamp, and empty
    // headers.
    EXPECT_EQ(callback(dm, now, dingtalk_signature(now, "guessed")), 401);
    EXPECT_EQ(callback(dm, stale, dingtalk_signature(stale, "ding-secret")), 401) << "an old signed call is a replay";
    EXPECT_EQ(callback(dm, "", ""), 401);
    Json group = {{"msgtype", "text"},       {"text", {{"content", "hi all"}}}, {"msgId", "m2"},
                  {"conversationType", "2"}, {"senderStaffId", "staff1"},       {"conversationId", "cidGroup"},
                  {"isInAtList", true}};
    // next is one millisecond later than now, so the DM carries a signature the group callback did
    // not already use.
    std::string next = std::to_string(now_ms() + 1);
    // The group message is acknowledged with 200 yet never answered. Groups are not allowed for
    // this identity, so it counts as the fourth refusal.
    EXPECT_EQ(callback(group, now, dingtalk_signature(now, "ding-secret")), 200);
    EXPECT_EQ(callback(dm, next, dingtalk_signature(next, "ding-secret")), 200);

    auto sent = ding.wait_for("/v1.0/robot/oToMessages/batchSend", 1);
    ASSERT_EQ(sent.size(), 1u);
    auto body = Json::parse(sent[0].body);
    EXPECT_EQ(body["userIds"], Json({"staff1"}));
    EXPECT_EQ(body["robotCode"], "ding-app") << "the client id stands in for a missing robot code";
    EXPECT_EQ(body["msgKey"], "sampleText");
    // The reply text was trimmed of the spaces around " what time is it ".
    EXPECT_EQ(Json::parse(body["msgParam"].get<std::string>())["content"], "echo: what time is it");
    auto health = router.wait_health([](const Json& h) { return h["channels"]["dingtalk"]["refused"] == 4; });
    EXPECT_EQ(health["channels"]["dingtalk"]["refused"], 4) << "three forgeries and a group not allowed";
    EXPECT_TRUE(ding.hits_on("/v1.0/robot/groupMessages/send").empty());

    // Outbound test sends: to one peer (bound on the way), then to every bound peer.
    auto one = router.json("POST", "/send",
                           Json{{"channel", "dingtalk"}, {"text", "ping"}, {"peerId", "cidTeam"}, {"autoBind", true}});
    EXPECT_EQ(one["sent"], 1);
    EXPECT_EQ(one["attempted"], 1);
    EXPECT_EQ(Json::parse(ding.hits_on("/v1.0/robot/groupMessages/send").at(0).body)["openConversationId"], "cidTeam");
    auto all = router.json("POST", "/send", Json{{"channel", "dingtalk"}, {"text", "to everyone"}});
    // Two peers are bound by now, so a send with no peerId tries both.
    EXPECT_EQ(all["attempted"], 2) << all;
    EXPECT_EQ(all["sent"], 2);
    // A directory filter that matches no bound peer attempts nothing and explains why in reason.
    auto none = router.json("POST", "/send", Json{{"channel", "dingtalk"}, {"text", "x"}, {"directory", "/nowhere"}});
    EXPECT_EQ(none["attempted"], 0);
    EXPECT_EQ(none["ok"], false);
    EXPECT_TRUE(starts_with(none.value("reason", ""), "no peer is bound to /nowhere"));
}

TEST_F(RouterChannelsTest, StaleReplayedAndUnnamedCallbacksAreRefusedEvenAfterARestart) {
    FakeFeishu feishu;
    feishu.start();
    FakeDingTalk ding;
    ding.start();
    // A unique_ptr lets the router be destroyed and started again on the same workspace and config
    // within the test.
    auto router = std::make_unique<RouterProcess>(root / "ws", engine.url());
    router->json(
        "POST", "/identities/feishu",
        Json{{"id", "enc"}, {"appId", "a"}, {"appSecret", "s"}, {"encryptKey", "ek"}, {"baseUrl", feishu.url()}});
    router->json("POST", "/identities/dingtalk",
                 Json{{"clientId", "ding-app"}, {"clientSecret", "ding-secret"}, {"baseUrl", ding.url()}});

    // Each message id gives a fresh encrypted event. Calling it twice with one id yields a repeat
    // of the same message.
    auto sealed = [](const std::string& message_id) {
        std::string inner = to_compact_json(feishu_event("", message_id, "hello " + message_id));
        return to_compact_json(Json{{"encrypt", router_program::feishu_encrypt(inner, "ek", "0123456789abcdef")}});
    };
    // Returns 0 when http_send yields no answer, so a router that is down shows up as status 0
    // rather than a crash.
    auto post = [](const RouterProcess& r, const std::string& path, const std::string& body,
                   std::vector<HttpHeader> headers) {
        HttpRequest request;
        request.method = "POST";
        request.url = r.url(path);
        request.body = body;
        request.headers = std::move(headers);
        request.headers.emplace_back("Content-Type", "application/json");
        auto answer = http_send(request);
        return answer ? answer->status : 0;
    };
    auto feishu_call = [&](const RouterProcess& r, const std::string& body, std::int64_t seconds) {
        std::string at = std::to_string(seconds);
        return post(r, "/webhooks/feishu/enc", body,
                    {{"X-Lark-Request-Timestamp", at},
                     {"X-Lark-Request-Nonce", "n1"},
                     {"X-Lark-Signature", router_program::feishu_signature(at, "n1", "ek", body)}});
    };
    // Signs nothing itself; the caller passes the timestamp and signature, so one signature can be
    // reused on purpose.
    auto ding_call = [&](const RouterProcess& r, const Json& body, const std::string& at, const std::string& sign) {
        return post(r, "/webhooks/dingtalk/default", to_compact_json(body), {{"timestamp", at}, {"sign", sign}});
    };
    // With nullopt the message carries no msgId at all; with an empty string it carries an empty
    // one.
    auto ding_dm = [](const std::optional<std::string>& msg_id, const std::string& sender) {
        Json dm = {{"msgtype", "text"},
                   {"text", {{"content", "from " + sender}}},
                   {"conversationType", "1"},
                   {"senderStaffId", sender}};
        if (msg_id) dm["msgId"] = *msg_id;
        return dm;
    };

    // Feishu signs the time in seconds; only five minutes either way of now are taken.
    std::int64_t now_s = static_cast<std::int64_t>(now_ms() / 1000);
    struct Timed {
        const char* name;
        std::int64_t seconds;
        int status;
    };
    // The window is five minutes either way. 360s off in either direction is refused, and 240s old
    // is taken. The fixed 2001 timestamp and one ten years ahead are refused too.
    const Timed times[] = {
        {"from 2001", 978307200, 401},          {"ten years ahead", now_s + 10 * 365 * 86400, 401},
        {"six minutes old", now_s - 360, 401},  {"six minutes ahead", now_s + 360, 401},
        {"four minutes old", now_s - 240, 200},
    };
    int n = 0;
    // n gives each call its own id, om_t1 to om_t5, so only the time decides the status. om_t5,
    // four minutes old, is the one accepted.
    for (const auto& t : times)
        EXPECT_EQ(feishu_call(*router, sealed("om_t" + std::to_string(++n)), t.seconds), t.status) << t.name;
    // This rebuilds the event for om_t5, which was already handled, to post it again.
    std::string accepted = sealed("om_t5");
    EXPECT_EQ(feishu_call(*router, accepted, now_s), 200) << "a repeat is answered but not handled again";

    // DingTalk signs only the time: a signature is good for one callback, and every message names itself.
    std::string at = std::to_string(now_ms());
    std::string sign = router_program::dingtalk_signature(at, "ding-secret");
    EXPECT_EQ(ding_call(*router, ding_dm("d1", "staff1"), at, sign), 200);
    EXPECT_EQ(ding_call(*router, ding_dm("d2", "intruder"), at, sign), 401) << "the same signature, another message";
    // Rounds 1 and 2 send an empty msgId and round 3 sends none. Each has a fresh, correctly
    // signed timestamp, and all three get 400.
    for (int i = 1; i <= 3; ++i) {
        std::string fresh = std::to_string(now_ms() + i);
        auto unnamed = ding_dm(i == 3 ? std::nullopt : std::optional<std::string>(""), "staff1");
        EXPECT_EQ(ding_call(*router, unnamed, fresh, router_program::dingtalk_signature(fresh, "ding-secret")), 400)
            << "a message without an id cannot be told from its replay (" << i << ")";
    }

    // Exactly one answer per platform: om_t5 on Feishu and d1 on DingTalk.
    ASSERT_EQ(feishu.wait_for("/open-apis/im/v1/messages", 1).size(), 1u);
    ASSERT_EQ(ding.wait_for("/v1.0/robot/oToMessages/batchSend", 1).size(), 1u);

    // What was handled is remembered across a restart, in a file only the user can read.
    router.reset();
    router = std::make_unique<RouterProcess>(root / "ws", engine.url());
    ASSERT_TRUE(router->healthy());
    // The repeat of om_t5 is still answered 200 but not handled. The signature already spent on d1
    // stays refused after the restart.
    EXPECT_EQ(feishu_call(*router, accepted, now_s), 200);
    EXPECT_EQ(ding_call(*router, ding_dm("d3", "intruder"), at, sign), 401);
    // A message that is new still goes through after the restart, and lets the replays be checked behind it.
    EXPECT_EQ(feishu_call(*router, sealed("om_after"), now_s), 200);
    ASSERT_EQ(feishu.wait_for("/open-apis/im/v1/messages", 2).size(), 2u);
    // The pause gives a wrongly handled replay time to reach the platform before the counts are
    // checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(feishu.hits_on("/open-apis/im/v1/messages").size(), 2u) << "the replay was not answered again";
    EXPECT_EQ(ding.hits_on("/v1.0/robot/oToMessages/batchSend").size(), 1u);
    int prompts = 0;
    {
        std::lock_guard lock(engine.mutex);
        // The engine's server threads append to hits, so they are counted under its mutex. Each
        // prompt is a path ending in "/message".
        for (const auto& hit : engine.hits) prompts += ends_with(hit.path, "/message");
    }
    EXPECT_EQ(prompts, 3) << "om_t5, d1 and om_after reached the engine, nothing else";

    // The seen-message store lives beside the router's config file, and only its permission bits
    // are compared.
    auto seen = router_program::config_path().parent_path() / "seen-messages";
    struct stat info {};
    ASSERT_EQ(::stat(seen.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600);
}

TEST_F(RouterChannelsTest, AnIdentityMovedToAnotherAddressNeedsItsRealSecret) {
    FakeFeishu feishu, elsewhere;
    feishu.start();
    elsewhere.start();
    FakeDingTalk ding;
    ding.start();
    RouterProcess router(root / "ws", engine.url());
    // Saves identity f with the given secret, token and base URL in one call.
    auto save_feishu = [&](const std::string& secret, const std::string& token, const std::string& base) {
        router.json(
            "POST", "/identities/feishu",
            Json{{"id", "f"}, {"appId", "a"}, {"appSecret", secret}, {"verificationToken", token}, {"baseUrl", base}});
    };
    save_feishu("real-secret", "vt", feishu.url());
    router.json("POST", "/identities/dingtalk",
                Json{{"id", "d"}, {"clientId", "ding-app"}, {"clientSecret", "ding-secret"}, {"baseUrl", ding.url()}});
    const char* mask = router_program::kMasked;
    struct Case {
        const char* name;
        const char* channel;
        Json body;
        int status;
    };
    // Changing baseUrl or domain while a secret is masked or missing is refused with 400 and "must
    // be given again". Changing a setting with the address left the same keeps the stored secrets
    // and gives 200.
    const Case cases[] = {
        {"mask and a new baseUrl",
         "feishu",
         {{"id", "f"}, {"appId", "a"}, {"appSecret", mask}, {"baseUrl", elsewhere.url()}},
         400},
        {"no secret and a new baseUrl", "feishu", {{"id", "f"}, {"appId", "a"}, {"baseUrl", elsewhere.url()}}, 400},
        {"mask and a new domain",
         "feishu",
         {{"id", "f"}, {"appId", "a"}, {"appSecret", mask}, {"domain", "lark"}},
         400},
        {"new secret, the verification token still masked",
         "feishu",
         {{"id", "f"}, {"appId", "a"}, {"appSecret", "x"}, {"verificationToken", mask}, {"baseUrl", elsewhere.url()}},
         400},
        {"DingTalk, mask and a new baseUrl",
         "dingtalk",
         {{"id", "d"}, {"clientId", "ding-app"}, {"clientSecret", mask}, {"baseUrl", elsewhere.url()}},
         400},
        {"mask, same address",
         "feishu",
         {{"id", "f"}, {"appId", "a"}, {"appSecret", mask}, {"baseUrl", feishu.url()}, {"requireMention", false}},
         200},
    };
    for (const auto& c : cases) {
        auto answer = router.call("POST", std::string("/identities/") + c.channel, c.body);
        EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
        if (c.status == 400) {
            EXPECT_NE(answer.body.find("must be given again"), std::string::npos) << answer.body;
        }
    }
    // The send makes the router fetch a tenant token. It goes only to the original server and
    // carries the stored real-secret, so the masked save kept it.
    auto sent = router.json("POST", "/send", Json{{"channel", "feishu"}, {"text", "hi"}, {"peerId", "ou_x"}});
    EXPECT_EQ(sent["sent"], 1) << sent;
    EXPECT_TRUE(elsewhere.hits_on("/open-apis/auth/v3/tenant_access_token/internal").empty())
        << "the stored secret never left for the new address";
    auto token_asks = feishu.hits_on("/open-apis/auth/v3/tenant_access_token/internal");
    ASSERT_EQ(token_asks.size(), 1u);
    EXPECT_EQ(Json::parse(token_asks[0].body)["app_secret"], "real-secret");

    // Giving a new secret and token together moves the identity, and the next token request goes
    // to the new address with the new secret.
    save_feishu("moved-secret", "vt2", elsewhere.url());
    router.json("POST", "/send", Json{{"channel", "feishu"}, {"text", "hi"}, {"peerId", "ou_x"}});
    auto moved = elsewhere.hits_on("/open-apis/auth/v3/tenant_access_token/internal");
    ASSERT_EQ(moved.size(), 1u) << "with the real secret the move is the user's own";
    EXPECT_EQ(Json::parse(moved[0].body)["app_secret"], "moved-secret");
}

TEST_F(RouterChannelsTest, WeChatSignsInWithAQrCodeThenAnswersPolledMessages) {
    FakeWeChat wechat;
    wechat.start();
    // The WeChat base URL is set through the config CLI before the router starts, so the router
    // reads it at start-up.
    ASSERT_EQ(run_router({"config", "set", "wechat.baseUrl", wechat.url()}).status, 0);
    RouterProcess router(root / "ws", engine.url());

    // Waiting on an unknown session key gives 404.
    router.json("POST", "/identities/wechat/login/wait", Json{{"sessionKey", "unknown"}}, 404);
    auto start = router.json("POST", "/identities/wechat/login/start", Json::object());
    ASSERT_TRUE(start["sessionKey"].is_string()) << start;
    EXPECT_EQ(start["qrcode"], "https://qr.example/qr-1");
    EXPECT_EQ(start["connected"], false);

    // A one-second wait comes back unconnected, since the status server confirms only on its third
    // poll.
    auto early = router.json("POST", "/identities/wechat/login/wait",
                             Json{{"sessionKey", start["sessionKey"]}, {"timeoutMs", 1000}});
    EXPECT_EQ(early["connected"], false);
    auto done = router.json("POST", "/identities/wechat/login/wait",
                            Json{{"sessionKey", start["sessionKey"]}, {"timeoutMs", 10000}});
    ASSERT_EQ(done["connected"], true) << done;
    EXPECT_EQ(done["item"]["accountId"], "bot@im.bot");
    // The stored bot token is shown masked in the answer.
    EXPECT_EQ(done["item"]["botToken"], "********");

    auto sent = wechat.wait_for("/ilink/bot/sendmessage", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers["Authorization"], "Bearer bt-1");
    auto msg = Json::parse(sent[0].body)["msg"];
    EXPECT_EQ(msg["to_user_id"], "alice@im.wechat");
    EXPECT_EQ(msg["context_token"], "ctx-1") << "the answer carries the context of the message it answers";
    EXPECT_EQ(msg["item_list"][0]["text_item"]["text"], "echo: hi there");
    // The second long poll sends back c1, the cursor the first reply handed out.
    auto polls = wechat.wait_for("/ilink/bot/getupdates", 2);
    ASSERT_GE(polls.size(), 2u);
    EXPECT_EQ(Json::parse(polls[1].body)["get_updates_buf"], "c1") << "polling goes on from the cursor";

    // Starting a login for an identity already connected returns connected true instead of a new
    // QR code, unless the caller forces it.
    auto again = router.json("POST", "/identities/wechat/login/start", Json{{"id", "default"}});
    EXPECT_EQ(again["connected"], true) << "a connected identity signs in again only with force";
    auto listed = router.json("GET", "/identities/wechat")["items"];
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["running"], true);
    // Deleting the identity stops it and removes it from the list.
    router.json("DELETE", "/identities/wechat/default");
    EXPECT_EQ(router.json("GET", "/identities/wechat")["items"].size(), 0u);
}

TEST_F(RouterChannelsTest, FailuresAreCountedAndNothingCrashes) {
    FakeFeishu feishu;
    feishu.start();
    RouterProcess router(root / "ws", engine.url());
    router.json("POST", "/identities/feishu",
                Json{{"appId", "a"}, {"appSecret", "s"}, {"verificationToken", "vt"}, {"baseUrl", feishu.url()}});

    // A long answer goes out in pieces, each within Feishu's limit.
    std::string long_answer;
    // The answer is 450 words of the form "sentenceN " with a space after each. Ten are 10 chars,
    // ninety are 11 and 350 are 12, 5290 chars in all. That is over the 4000-char limit, so it
    // goes out in two pieces.
    for (int i = 0; i < 450; ++i) long_answer += "sentence" + std::to_string(i) + " ";
    engine.answer = long_answer;
    router.json("POST", "/webhooks/feishu/default", feishu_event("vt", "om_1", "long please"));
    auto pieces = feishu.wait_for("/open-apis/im/v1/messages", 2);
    ASSERT_EQ(pieces.size(), 2u);
    std::string joined;
    for (const auto& p : pieces) {
        auto text = Json::parse(Json::parse(p.body)["content"].get<std::string>())["text"].get<std::string>();
        EXPECT_LE(char_count(text), 4000u);
        joined += text + " ";
    }
    // Pieces are cut at spaces and the space is dropped. Joining them with one space each rebuilds
    // the answer exactly, trailing space included.
    EXPECT_EQ(joined, long_answer);

    // Engine down: the peer hears so, the channel counts the error.
    engine.answer.clear();
    // With the engine failing, the peer gets a third message that starts with "Sorry". The channel
    // counts one error whose lastError mentions the engine's HTTP 500.
    engine.failing = true;
    router.json("POST", "/webhooks/feishu/default", feishu_event("vt", "om_2", "are you there"));
    auto apology = feishu.wait_for("/open-apis/im/v1/messages", 3);
    ASSERT_EQ(apology.size(), 3u);
    EXPECT_TRUE(starts_with(
        Json::parse(Json::parse(apology[2].body)["content"].get<std::string>())["text"].get<std::string>(), "Sorry"));
    auto health = router.wait_health([](const Json& h) { return h["channels"]["feishu"]["errors"] == 1; });
    EXPECT_NE(health["channels"]["feishu"]["lastError"].get<std::string>().find("HTTP 500"), std::string::npos);

    // Platform down: counted too.
    engine.failing = false;
    // With the platform's send endpoint broken, the failed send is counted as a second error. The
    // router itself stays healthy.
    feishu.broken = true;
    router.json("POST", "/webhooks/feishu/default", feishu_event("vt", "om_3", "and now"));
    health = router.wait_health([](const Json& h) { return h["channels"]["feishu"]["errors"] == 2; });
    EXPECT_TRUE(starts_with(health["channels"]["feishu"]["lastError"].get<std::string>(),
                            "Feishu: failed to send a message: HTTP 500"))
        << health;
    EXPECT_TRUE(router.healthy());
}

}  // namespace
}  // namespace lanterna
