/*
 * Runs an HTTP server on a loopback port in a background thread and answers chat-completion POSTs
 * with a scripted text, either as one JSON object or as the event stream that
 * chat_completion_stream builds. The request handler and the public setters share Impl's rules,
 * default answer and request log under one mutex, so a test can script answers while the server
 * thread handles requests. The constructor binds the port before it starts the listening thread,
 * so port() and base_url() are known once construction returns. The destructor stops the server
 * and joins the thread before Impl is freed.
 */
#include "support/mock_model.h"

#include <httplib.h>

#include <mutex>
#include <thread>

namespace lanterna::testing {

struct MockModel::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    // Mutable so that the const requests() can lock it.
    mutable std::mutex mutex;
    // Pairs of needle and answer, checked in the order they were added.
    std::vector<std::pair<std::string, std::string>> rules;
    std::string default_answer = "ok";
    // Parsed request bodies in arrival order; a body that fails to parse is kept as whatever the
    // non-throwing parse returned.
    std::vector<Json> requests;
};

namespace {

// One chunk object with a single choice at index 0; finish is null on every chunk but the last.
Json chunk(const std::string& model, const Json& delta, const Json& finish) {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = delta;
    choice["finish_reason"] = finish;
    Json c = Json::object();
    c["id"] = "chatcmpl-mock";
    c["object"] = "chat.completion.chunk";
    c["created"] = 1700000000;
    c["model"] = model;
    c["choices"] = Json::array({choice});
    return c;
}

}  // namespace

std::string chat_completion_stream(const std::string& text, const std::string& model) {
    std::string out;
    // The opening chunk carries only the role, with empty content.
    out += "data: " + chunk(model, Json{{"role", "assistant"}, {"content", ""}}, nullptr).dump() + "\n\n";
    // A few pieces, so a consumer sees a streamed answer rather than one block.
    const std::size_t piece = text.size() / 3 + 1;
    // Example: "hello" has size 5, so piece is 2 and the content chunks are "he", "ll" and "o";
    // empty text gives piece 1 and no content chunks at all.
    for (std::size_t at = 0; at < text.size(); at += piece)
        out += "data: " + chunk(model, Json{{"content", text.substr(at, piece)}}, nullptr).dump() + "\n\n";
    Json last = chunk(model, Json::object(), "stop");
    // Only the last chunk carries usage, always with the same fixed counts.
    last["usage"] = Json{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}};
    out += "data: " + last.dump() + "\n\n";
    out += "data: [DONE]\n\n";
    return out;
}

MockModel::MockModel() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->server.Post("/v1/chat/completions", [impl](const httplib::Request& req, httplib::Response& res) {
        // Exceptions are off, so a malformed body does not throw, and the is_object checks below
        // fall back to model "m1" and a non-streamed answer.
        auto body = Json::parse(req.body, nullptr, false);
        std::string answer;
        {
            // Held only while logging and choosing the answer, not while the response is built.
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(body);
            answer = impl->default_answer;
            for (const auto& [needle, text] : impl->rules) {
                // A plain substring search on the raw body text, so the needle must match the JSON
                // as it was sent, escapes included.
                if (req.body.find(needle) != std::string::npos) {
                    answer = text;
                    break;
                }
            }
        }
        std::string model = body.is_object() ? body.value("model", "m1") : "m1";
        bool stream = body.is_object() && body.value("stream", false);
        if (!stream) {
            Json message{{"role", "assistant"}, {"content", answer}};
            Json full{{"id", "chatcmpl-mock"},
                      {"object", "chat.completion"},
                      {"created", 1700000000},
                      {"model", model},
                      {"choices", Json::array({Json{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})},
                      {"usage", Json{{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
            res.set_content(full.dump(), "application/json");
            return;
        }
        // Shared so the provider lambda, which runs after this handler returns, keeps the text
        // alive.
        auto text = std::make_shared<std::string>(chat_completion_stream(answer, model));
        // The whole stream goes out in one write followed by done(); the pieces are separate
        // events but are not spaced out in time.
        res.set_chunked_content_provider("text/event-stream", [text](size_t, httplib::DataSink& sink) {
            sink.write(text->data(), text->size());
            sink.done();
            return true;
        });
    });
    // Lets the system pick a free port on loopback.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
}

MockModel::~MockModel() {
    // Makes listen_after_bind return, so the join cannot hang.
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t MockModel::port() const { return static_cast<std::uint16_t>(impl_->port); }

std::string MockModel::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }

void MockModel::answer_when(const std::string& needle, const std::string& text) {
    std::lock_guard lock(impl_->mutex);
    impl_->rules.emplace_back(needle, text);
}

void MockModel::set_default_answer(const std::string& text) {
    std::lock_guard lock(impl_->mutex);
    impl_->default_answer = text;
}

std::vector<Json> MockModel::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

// The provider's baseURL is this server, and "mock/m1" names the provider key "mock" and its only
// model key "m1".
Json MockModel::engine_config() const {
    Json mock = Json::object();
    mock["npm"] = "@ai-sdk/openai-compatible";
    mock["name"] = "Mock";
    mock["options"] = Json{{"baseURL", base_url()}, {"apiKey", "x"}};
    mock["models"] = Json{{"m1", Json{{"name", "Mock 1"}}}};
    Json config = Json::object();
    config["provider"] = Json{{"mock", mock}};
    config["model"] = "mock/m1";
    config["small_model"] = "mock/m1";
    return config;
}

}  // namespace lanterna::testing
