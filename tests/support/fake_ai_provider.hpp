#pragma once
// A fake language-model provider on loopback for the AI tests: the OpenAI-compatible route
// "/v1/chat/completions" over plain http and the Anthropic route "/v1/messages" over TLS with a
// leaf of its own TestCa, each on a free port of 127.0.0.1 with a thread of its own. Every
// request is recorded (method, path, headers, body); every answer is scripted (a queue shared by
// both routes), else a short answer in the route's documented form.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.hpp"

namespace klv::test {

struct ProviderRequestLog {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string body;

    std::optional<std::string> header(std::string_view lower_name) const;
};

struct ProviderReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    // Chunked delivery in pieces of this size with this pause between them.
    std::size_t chunk_size = 0;
    std::chrono::milliseconds chunk_pause{0};
    // A body that never ends (pieces of `body`, repeated).
    bool endless = false;
};

// The documented answer records.
std::string chat_answer(std::string_view content);
std::string messages_answer(const std::vector<std::string>& texts,
                            std::string_view stop_reason = "end_turn");
// The same answers as event streams ("data: ..." lines).
std::string chat_stream(std::string_view content);
std::string messages_stream(std::string_view text);

class FakeAiProvider {
  public:
    FakeAiProvider();
    FakeAiProvider(const FakeAiProvider&) = delete;
    FakeAiProvider& operator=(const FakeAiProvider&) = delete;
    ~FakeAiProvider();

    // "http://127.0.0.1:PORT/v1" (the endpoint setting) and "https://127.0.0.1:PORT" (the
    // Anthropic origin).
    std::string openai_endpoint() const;
    std::string anthropic_origin() const;
    const TestCa& ca() const { return ca_; }

    void script(ProviderReply reply);
    std::vector<ProviderRequestLog> requests() const;
    std::size_t request_count() const;
    void clear();

  private:
    struct Impl;
    TestCa ca_;
    std::unique_ptr<Impl> impl_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ProviderRequestLog> requests_;
    std::vector<ProviderReply> replies_;
    bool stopping_ = false;
    int http_port_ = 0;
    int tls_port_ = 0;
    std::thread http_thread_;
    std::thread tls_thread_;
};

}  // namespace klv::test
