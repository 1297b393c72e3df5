#pragma once
// An OpenAI-compatible chat model on 127.0.0.1 for engine tests without the internet: POST /v1/chat/completions
// answers with streamed chat.completion.chunk events (or one JSON answer when the request does not stream), the
// text chosen by script. Point a project's opencode.json at it with `engine_config()`.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/json.h"

namespace lanterna::testing {

class MockModel {
public:
    MockModel();
    ~MockModel();
    MockModel(const MockModel&) = delete;
    MockModel& operator=(const MockModel&) = delete;

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:{port}/v1"

    // The answer for requests whose body contains `needle` (first matching rule wins), else the default.
    void answer_when(const std::string& needle, const std::string& text);
    void set_default_answer(const std::string& text);

    // Every request body received, in order.
    std::vector<Json> requests() const;

    // {"provider": {"mock": ...}, "model": "mock/m1", "small_model": "mock/m1"}
    Json engine_config() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Splits `text` into chat.completion.chunk lines ("data: {...}\n\n"), a final chunk with finish_reason "stop",
// then "data: [DONE]\n\n".
std::string chat_completion_stream(const std::string& text, const std::string& model);

}  // namespace lanterna::testing
