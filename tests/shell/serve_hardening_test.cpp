// The headless bridge against hostile local clients: a refused request's body is never run as a request, slow
// clients do not keep an authorised page waiting, floods leave no memory behind; the event log is private.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "commands/registry.h"
#include "core/events.h"
#include "shell/bridge_server.h"
#include "shell/event_log.h"
#include "support/raw_client.h"
#include "support/temp_env.h"

namespace lanterna {
namespace {

using namespace std::chrono_literals;
using testing::body_of;
using testing::RawClient;
using testing::status_of;

constexpr const char* kToken = "hardening-token-0123456789abcdef0123";

class ServeHardening : public ::testing::Test {
protected:
    void SetUp() override {
        registry.add("test_count", [this](const CommandContext&) -> Result<Json> { return Json(++count); });
        server = std::make_unique<BridgeServer>(registry, AppState{}, kToken);
        auto bound = server->start(0);
        ASSERT_TRUE(bound.ok()) << bound.error();
        port = *bound;
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(port) + "\r\n"; }
    std::string call(const std::string& command, const std::string& auth = std::string("Bearer ") + kToken) const {
        return "POST /ipc/" + command + " HTTP/1.1\r\n" + host() + "Authorization: " + auth +
               "\r\nContent-Length: 2\r\n\r\n{}";
    }

    Registry registry;
    std::atomic<int> count{0};
    std::unique_ptr<BridgeServer> server;
    std::uint16_t port = 0;
};

TEST_F(ServeHardening, ABodyAfterARefusalIsNeverRunAsARequest) {
    // The body of the refused request is itself a valid authorised call.
    std::string smuggled = call("test_count");
    struct Case {
        const char* name;
        std::string auth;
        int status;
    } cases[] = {
        {"no token", "Bearer nope", 401},
        {"foreign host", std::string("Bearer ") + kToken, 403},
    };
    for (const auto& k : cases) {
        std::string head = std::string("POST /ipc/test_count HTTP/1.1\r\n") +
                           (k.status == 403 ? "Host: evil.example\r\n" : host()) + "Authorization: " + k.auth +
                           "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n";
        RawClient c(port);
        c.send(head + smuggled);
        bool eof = false;
        std::string answer = c.read_all(5000ms, &eof);
        EXPECT_EQ(status_of(answer), k.status) << k.name << ": " << answer;
        EXPECT_TRUE(eof) << k.name << ": the connection must close after refusing a request with a body";
        EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos) << k.name << ": " << answer;
    }
    // A 200 MB body behind a refused head is not read either; the answer comes at once.
    {
        RawClient c(port);
        c.send("POST /ipc/test_count HTTP/1.1\r\n" + host() + "Content-Length: 200000000\r\n\r\n");
        std::thread flood([&] {
            std::string block(1 << 20, 'x');
            for (int i = 0; i < 200 && c.send(block); ++i) {
            }
        });
        std::string answer = c.read_all(5000ms);
        flood.join();
        EXPECT_EQ(status_of(answer), 401) << answer.substr(0, 200);
    }
    EXPECT_EQ(count.load(), 0);
    RawClient c(port);
    c.send(call("test_count"));
    std::string answer = c.read_response();
    EXPECT_EQ(status_of(answer), 200) << answer;
    EXPECT_EQ(body_of(answer), "1");
}

TEST_F(ServeHardening, SlowClientsDoNotKeepAnAuthorisedCallWaiting) {
    // 64 clients that send a header line every 2 s and never finish their request head.
    std::vector<std::unique_ptr<RawClient>> slow;
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<RawClient>(port));
        slow.back()->send("POST /ipc/test_count HTTP/1.1\r\n");
    }
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        for (int round = 0; !done; ++round) {
            for (auto& s : slow) s->send("X-Slow-" + std::to_string(round) + ": 1\r\n");
            for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    std::this_thread::sleep_for(2500ms);
    for (int i = 1; i <= 3; ++i) {
        RawClient c(port);
        c.send(call("test_count"));
        // Far below the head timeout the slow clients live by: a starved server would not answer in time.
        std::string answer = c.read_response(3000ms);
        EXPECT_EQ(status_of(answer), 200) << "call " << i << ": " << answer;
    }
    done = true;
    trickle.join();
}

TEST_F(ServeHardening, FloodsOfRequestLineAndHeadersLeaveNoMemoryBehind) {
    // Built before the first measure, so the test's own memory stays put.
    auto make_block = [](const std::string& filler) {
        std::string block;
        while (block.size() < (1u << 20)) block += filler;
        return block;
    };
    const std::string letters = make_block("a");
    const std::string header_lines = make_block("X-Filler: 0123456789abcdef0123456789abcdef\r\n");
    auto flood = [&](const std::string& start, const std::string& block) {
        RawClient c(port);
        std::thread sender([&] {
            c.send(start);
            for (int i = 0; i < 256 && c.send(block); ++i) {
            }
        });
        std::string answer = c.read_all(10000ms);
        sender.join();
        return status_of(answer);
    };
    flood("GET /", letters);  // warm-up: threads and allocator arenas in place
    std::size_t before = testing::resident_bytes();
    EXPECT_EQ(flood("GET /", letters), 414);
    EXPECT_EQ(flood("GET / HTTP/1.1\r\n", header_lines), 431);
    std::size_t after = testing::resident_bytes();
    EXPECT_LT(after, before + 8u * 1024 * 1024) << "resident before " << before << ", after " << after;
}

class EventLogFile : public testing::TempEnvTest {};

TEST_F(EventLogFile, IsCreatedForTheUserAlone) {
    auto path = root / "events.jsonl";
    set_env("LANTERNA_EVENT_LOG", path.string());
    mode_t old_mask = ::umask(0022);  // the usual mask, which would leave a plain new file world-readable
    int token = install_event_log();
    ASSERT_NE(token, 0);
    emit_event("lanterna:test", Json{{"secret", "x"}});
    unsubscribe_events(token);
    ::umask(old_mask);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(testing::read_text(path), "{\"event\":\"lanterna:test\",\"payload\":{\"secret\":\"x\"}}\n");
}

}  // namespace
}  // namespace lanterna
