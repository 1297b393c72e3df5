/*
 * Checks the router's rule functions directly, with no network. It covers platform signatures and
 * Feishu decryption against fixed vectors, and the splitting of long answers into pieces within a
 * character limit. It also covers the admission policy for direct and group messages, including
 * bindings, and the way identity bodies are checked, merged with stored secrets and masked for
 * display. Most tests are table-driven: each row carries its inputs and expected results, and its
 * name or text is printed on failure.
 */
#include <gtest/gtest.h>

#include "core/text.h"
#include "zudivodu-rozaza/config.h"
#include "zudivodu-rozaza/policy.h"
#include "zudivodu-rozaza/signing.h"
#include "zudivodu-rozaza/text_chunks.h"

namespace lanterna::router_program {
namespace {

// Vectors computed with the openssl command line, not with this code.
TEST(RouterSigningTest, PlatformSignaturesMatchIndependentVectors) {
    // Both signatures are compared with literal expected strings, so any change to the order,
    // concatenation or encoding of the inputs shows up as a mismatch.
    EXPECT_EQ(dingtalk_signature("1700000000000", "secret"), "OuvfAO1+nP2/PAedoMy5xYRTYZLc/WAWdi7lrKy3OsH=");
    EXPECT_EQ(feishu_signature("1699999999", "nonce1", "ek", R"({"a":1})"),
              "3346206d0dcd79e98ad1fc631bb312a29541b6fde3282c3be0d74d6a4e2655bd");
    EXPECT_EQ(feishu_decrypt("AAECAwQFBgcICQoLDA0OD5oKPJi6k7wFx9GO5Xh+FvjJoZJWUrPWFgwPWelnDyan", "ek"),
              R"({"hello":"feishu"})");
    // The same ciphertext under a different key must give nullopt, not garbage output.
    EXPECT_EQ(feishu_decrypt("AAECAwQFBgcICQoLDA0OD5oKPJi6k7wFx9GO5Xh+FvjJoZJWUrPWFgwPWelnDyan", "other"), std::nullopt)
        << "a wrong key does not decrypt";
    EXPECT_EQ(feishu_decrypt("not base64!", "ek"), std::nullopt);
    // Line breaks (CRLF or LF) inside and after the Base64 are ignored, so this decrypts to the
    // same result as the unwrapped input.
    EXPECT_EQ(feishu_decrypt("AAECAwQFBgcICQoLDA0OD5oKPJi6\r\nk7wFx9GO5Xh+FvjJoZJWUrPWFgwPWelnDyan\n", "ek"),
              R"({"hello":"feishu"})")
        << "wrapped Base64 decrypts as well";
}

TEST(RouterTextTest, LongAnswersSplitWithinTheLimitOnNaturalBreaks) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::vector<std::string> pieces;
    };
    // Where a cut lands on a space or a paragraph break, the break is dropped: "aaaa bbbb" is 9
    // characters and fits 10. In the paragraph case, "para two is longer" is 18 characters, over
    // 16, so it cuts at the last space, giving "para two is". The limit counts characters, not
    // bytes: at limit 3 the twelve-byte input splits into nine bytes and three.
    std::vector<Case> cases = {
        {"", 10, {}},
        {"short", 10, {"short"}},
        {"aaaa bbbb cccc", 10, {"aaaa bbbb", "cccc"}},
        {"para one.\n\npara two is longer", 16, {"para one.", "para two is", "longer"}},
        {"abcdefghij", 4, {"abcd", "efgh", "ij"}},  // no break: cut hard
        {"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96\xe7\x95\x8c",
         3,
         {"\xe4\xbd\xa0\xe5\xa5\xbd\xe4\xb8\x96", "\xe7\x95\x8c"}},  // never inside a character
        {"x y", 1, {"x", "y"}},
    };
    // Each case's text is printed on failure, so a failing row can be identified.
    for (const auto& c : cases) EXPECT_EQ(split_text(c.text, c.limit), c.pieces) << c.text;

    std::string long_text;
    // There are 10 five-character, 90 six-character and 800 seven-character words, plus 900
    // separators. That makes 7090 characters, so at limit 1600 there are at least five pieces,
    // with both space and newline breaks.
    for (int i = 0; i < 900; ++i) long_text += "word" + std::to_string(i) + (i % 50 == 49 ? "\n" : " ");
    auto pieces = split_text(long_text, 1600);
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (const auto& p : pieces) {
        // char_count measures the same unit that split_text limits, which is characters, not
        // bytes.
        EXPECT_LE(char_count(p), 1600u);
        joined += p;
    }
    // Spaces and newlines may be dropped at cuts, so both sides are compared with them removed.
    // Any other byte that is lost or duplicated still shows as a mismatch.
    std::string squeezed;
    for (char ch : long_text)
        if (ch != ' ' && ch != '\n') squeezed += ch;
    std::string joined_squeezed;
    for (char ch : joined)
        if (ch != ' ' && ch != '\n') joined_squeezed += ch;
    EXPECT_EQ(joined_squeezed, squeezed) << "no text is lost at the cuts";
}

TEST(RouterPolicyTest, WhoGetsThroughAndWhere) {
    // ou_b is bound on identity "default" to /elsewhere, which the bound case expects as its
    // directory.
    Binding bound{"feishu", std::string("default"), "ou_b", "/elsewhere", 1};
    // In a direct message the peer and the sender are the same id.
    auto dm = [](std::string sender) {
        InboundMessage m;
        m.peer_id = m.sender_id = std::move(sender);
        return m;
    };
    // Group messages come from ou_x, with the chat id as the peer. mentioned says whether the bot
    // was addressed.
    auto group = [](std::string chat, bool mentioned) {
        InboundMessage m;
        m.peer_id = std::move(chat);
        m.sender_id = "ou_x";
        m.group = true;
        m.mentioned = mentioned;
        return m;
    };
    struct Case {
        const char* name;
        Json identity;
        InboundMessage message;
        const Binding* binding;
        bool accepted, bind;
        std::string directory;
    };
    // An accepted, unbound sender gets bind true and the default /ws. A bound peer keeps its own
    // folder with bind false, and the binding also passes an allowlist that does not name it. A
    // disabled identity or disabled DM policy rejects even a bound peer. Groups are closed unless
    // listed or open, and need a mention unless requireMention is false.
    std::vector<Case> cases = {
        {"open by default", Json::object(), dm("ou_a"), nullptr, true, true, "/ws"},
        {"bound peer uses its folder", Json{{"dmPolicy", "allowlist"}}, dm("ou_b"), &bound, true, false, "/elsewhere"},
        {"allowlist lets listed senders in", Json{{"dmPolicy", "allowlist"}, {"allowFrom", {"ou_a"}}}, dm("ou_a"),
         nullptr, true, true, "/ws"},
        {"allowlist keeps others out", Json{{"dmPolicy", "allowlist"}, {"allowFrom", {"ou_a"}}}, dm("ou_c"), nullptr,
         false, false, ""},
        {"allowlist star", Json{{"dmPolicy", "allowlist"}, {"allowFrom", {"*"}}}, dm("ou_c"), nullptr, true, true,
         "/ws"},
        {"disabled identity", Json{{"enabled", false}}, dm("ou_b"), &bound, false, false, ""},
        {"dm disabled even when bound", Json{{"dmPolicy", "disabled"}}, dm("ou_b"), &bound, false, false, ""},
        {"groups need an allow list entry", Json::object(), group("oc_1", true), nullptr, false, false, ""},
        {"listed group with a mention", Json{{"groupAllowFrom", {"oc_1"}}}, group("oc_1", true), nullptr, true, true,
         "/ws"},
        {"listed group without a mention", Json{{"groupAllowFrom", {"oc_1"}}}, group("oc_1", false), nullptr, false,
         false, ""},
        {"mention not required", Json{{"groupPolicy", "open"}, {"requireMention", false}}, group("oc_2", false),
         nullptr, true, true, "/ws"},
        {"groups disabled", Json{{"groupPolicy", "disabled"}}, group("oc_1", true), nullptr, false, false, ""},
    };
    for (const auto& c : cases) {
        auto a = admit(c.identity, c.message, c.binding, "/ws");
        EXPECT_EQ(a.accepted, c.accepted) << c.name;
        EXPECT_EQ(a.bind, c.bind) << c.name;
        // The directory is checked only for accepted rows; every rejection must carry a non-empty
        // reason.
        if (c.accepted) {
            EXPECT_EQ(a.directory, c.directory) << c.name;
        } else {
            EXPECT_FALSE(a.reason.empty()) << c.name;
        }
    }

    RouterConfig config;
    // The first binding has no identity id, so it matches any identity of the channel. The second
    // binding is for identity "two" only.
    config.bindings = {{"feishu", std::nullopt, "ou_b", "/any", 1}, {"feishu", std::string("two"), "ou_b", "/two", 1}};
    // The identity-specific binding wins even though the generic one is listed first.
    EXPECT_EQ(find_binding(config, Channel::Feishu, "two", "ou_b")->directory, "/two") << "the identity's own first";
    EXPECT_EQ(find_binding(config, Channel::Feishu, "one", "ou_b")->directory, "/any");
    // The channel must match too; no DingTalk binding exists, so the result is nullptr.
    EXPECT_EQ(find_binding(config, Channel::DingTalk, "one", "ou_b"), nullptr);
}

TEST(RouterConfigTest, IdentityMembersAreCheckedAndSecretsKept) {
    // On creation, clientId is trimmed, the number 7 in allowFrom becomes the string "7", and
    // unknown keys are dropped.
    auto created = identity_from_body(Channel::DingTalk,
                                      Json{{"clientId", " ding "},
                                           {"clientSecret", "s"},
                                           {"ackReaction", true},
                                           {"allowFrom", {"a", 7}},
                                           {"unknown", 1}},
                                      nullptr);
    ASSERT_TRUE(created.ok()) << created.error();
    EXPECT_EQ((*created)["clientId"], "ding");
    EXPECT_EQ((*created)["allowFrom"], Json({"a", "7"}));
    EXPECT_FALSE(created->contains("unknown")) << "only the channel's own members are kept";

    Json existing = *created;
    // Sending kMasked back as a secret keeps the stored value. A client can therefore return a
    // masked form unchanged without wiping the secret.
    auto updated =
        identity_from_body(Channel::DingTalk, Json{{"clientSecret", kMasked}, {"enabled", false}}, &existing);
    ASSERT_TRUE(updated.ok());
    EXPECT_EQ((*updated)["clientSecret"], "s");
    auto blank = identity_from_body(Channel::DingTalk, Json{{"clientSecret", ""}}, &existing);
    EXPECT_EQ((*blank)["clientSecret"], "s") << "a blank secret in an update keeps the stored one";

    // The shown form masks secrets and reports members that were never set, such as robotCode, as
    // null.
    auto shown = public_identity(Channel::DingTalk, *updated);
    EXPECT_EQ(shown["clientSecret"], kMasked);
    EXPECT_EQ(shown["enabled"], false);
    EXPECT_TRUE(shown["robotCode"].is_null());

    // A Feishu identity needs appSecret, and a baseUrl like "x" is refused. A negative
    // cardDegradeMs is refused for DingTalk.
    EXPECT_FALSE(identity_from_body(Channel::Feishu, Json{{"appId", "a"}}, nullptr).ok());
    EXPECT_FALSE(
        identity_from_body(Channel::Feishu, Json{{"appId", "a"}, {"appSecret", "s"}, {"baseUrl", "x"}}, nullptr).ok());
    EXPECT_FALSE(identity_from_body(Channel::DingTalk,
                                    Json{{"clientId", "a"}, {"clientSecret", "s"}, {"cardDegradeMs", -1}}, nullptr)
                     .ok());
    // A slash or an empty string makes an id invalid, while letters, digits, dash, dot and
    // underscore pass.
    EXPECT_TRUE(valid_identity_id("ops-1.a_b"));
    EXPECT_FALSE(valid_identity_id("a/b"));
    EXPECT_FALSE(valid_identity_id(""));
}

}  // namespace
}  // namespace lanterna::router_program
