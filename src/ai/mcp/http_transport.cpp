// The streamable HTTP transport: every message is a POST to the endpoint; a reply is one JSON
// body or an event stream read until the answer to our request; a notification's reply is 202.
// Requests the server makes inside a stream are answered at once from the thread
// "mcp-http-answer", so a server that waits for the answer never stalls its reply. There is no
// standalone GET stream; the close sends DELETE with the session id.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "account/http/http.hpp"
#include "account/http/url.hpp"
#include "ai/mcp/protocol/framing.hpp"
#include "ai/mcp/protocol/messages.hpp"
#include "ai/mcp/secrets.hpp"
#include "ai/mcp/transport.hpp"
#include "base/app_info.hpp"
#include "base/ascii.hpp"
#include "base/threads.hpp"
#include "models/record.hpp"

namespace klv::mcp_client {

namespace {

namespace proto = mcp_protocol;
using Clock = std::chrono::steady_clock;

std::chrono::milliseconds left(Deadline deadline) {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
}

// What one POST's reply brought: the answer to our request (when it came), the server requests
// to answer, and whether it went beyond a message's size limit.
class ReplyReader final : public http::Receiver {
  public:
    ReplyReader(std::optional<std::int64_t> id, std::function<void(proto::Message)> on_request)
        : id_(id), on_request_(std::move(on_request)) {}

    bool head(const http::Head& head) override {
        head_ = head;
        const auto type = head.header("content-type");
        stream_ = type && ascii::istarts_with(*type, "text/event-stream");
        return true;
    }

    bool chunk(std::string_view bytes) override {
        if (!stream_ || head_.status >= 400) {
            if (body_.size() + bytes.size() > proto::kMaxMessageBytes) {
                too_large_ = true;
                return false;
            }
            body_.append(bytes);
            return true;
        }
        events_.clear();
        const bool ok = reader_.feed(bytes, events_);
        for (auto& e : events_) {
            if (take(e.data)) return false;  // our answer: the rest of the stream is not needed
        }
        if (!ok) {
            too_large_ = true;
            return false;
        }
        return true;
    }

    // A JSON body, once the transfer ended.
    void finish() {
        if (stream_ || head_.status >= 400 || body_.empty()) return;
        take(body_);
    }

    const http::Head& reply_head() const { return head_; }
    const std::string& body() const { return body_; }
    bool too_large() const { return too_large_; }
    std::optional<std::expected<nlohmann::json, RequestFailure>>& answer() { return answer_; }

  private:
    // True once the text was the answer to our request.
    bool take(std::string_view text) {
        auto m = proto::read_message(text);
        if (!m) return false;
        if (m->kind == proto::Kind::request) {
            on_request_(std::move(*m));
            return false;
        }
        if (m->kind == proto::Kind::notification || !id_) return false;
        if (!m->id.is_number_integer() || m->id.get<std::int64_t>() != *id_) return false;
        if (m->kind == proto::Kind::result) {
            answer_ = std::move(m->result);
        } else {
            answer_ = std::unexpected(RequestFailure{
                false, fmt::format("MCP error {}: {}", m->error_code, m->error_message)});
        }
        return true;
    }

    std::optional<std::int64_t> id_;
    std::function<void(proto::Message)> on_request_;
    http::Head head_;
    bool stream_ = false;
    std::string body_;
    proto::EventStreamReader reader_;
    std::vector<proto::Event> events_;
    bool too_large_ = false;
    std::optional<std::expected<nlohmann::json, RequestFailure>> answer_;
};

class HttpTransport final : public Transport {
  public:
    HttpTransport(http::Client client, std::string url, http::Headers headers,
                  std::optional<std::string> bearer)
        : client_(std::move(client)),
          url_(std::move(url)),
          headers_(std::move(headers)),
          bearer_(std::move(bearer)) {}

    ~HttpTransport() override { release(); }

    std::expected<nlohmann::json, RequestFailure> exchange(std::int64_t id, const std::string& text,
                                                           Deadline deadline) override {
        ReplyReader reader(id, [this](proto::Message m) { answer_later(std::move(m)); });
        auto sent = client_.send(post(text, deadline), reader);
        remember_session(reader.reply_head());
        auto& answer = reader.answer();
        if (answer) return std::move(*answer);
        if (reader.too_large())
            return std::unexpected(RequestFailure{false, std::string(proto::kTooLargeText)});
        if (!sent) {
            if (Clock::now() >= deadline)
                return std::unexpected(RequestFailure{true, "the request timed out"});
            return std::unexpected(RequestFailure{false, sent.error().detail});
        }
        const int status = reader.reply_head().status;
        if (status >= 400)
            return std::unexpected(RequestFailure{false, http_error(status, reader.body())});
        reader.finish();
        if (answer) {
            return std::move(*answer);
        }
        return std::unexpected(RequestFailure{false, "the MCP server's reply held no answer"});
    }

    void notify(const std::string& text, Deadline deadline) override {
        ReplyReader reader(std::nullopt, [this](proto::Message m) { answer_later(std::move(m)); });
        (void)client_.send(post(text, deadline), reader);
    }

    void agreed(const std::string& version) override {
        std::lock_guard lock(mutex_);
        version_ = version;
    }

    void close(Deadline deadline) override {
        stop_answers();
        std::optional<std::string> session;
        {
            std::lock_guard lock(mutex_);
            session = session_id_;
        }
        if (session) {
            http::Request request;
            request.method = "DELETE";
            request.url = url_;
            request.headers = headers_;
            request.headers.emplace_back("Mcp-Session-Id", *session);
            request.bearer = bearer_;
            request.timeout = left(deadline);
            http::LimitedBody ignored(64 * 1024);
            (void)client_.send(request, ignored);
        }
        release();
    }

    void release() override {
        stop_answers();
        if (bearer_) ::explicit_bzero(bearer_->data(), bearer_->size());
        for (auto& [name, value] : headers_)
            ::explicit_bzero(value.data(), value.size());
    }

  private:
    http::Request post(const std::string& text, Deadline deadline) {
        http::Request request;
        request.method = "POST";
        request.url = url_;
        request.headers = headers_;
        request.headers.emplace_back("Accept", "application/json, text/event-stream");
        request.headers.emplace_back("Content-Type", "application/json");
        {
            std::lock_guard lock(mutex_);
            if (session_id_) request.headers.emplace_back("Mcp-Session-Id", *session_id_);
            if (!version_.empty()) request.headers.emplace_back("MCP-Protocol-Version", version_);
        }
        request.body = text;
        request.bearer = bearer_;
        request.timeout = left(deadline);
        return request;
    }

    void remember_session(const http::Head& head) {
        auto id = head.header("mcp-session-id");
        if (!id || !http::is_header_value(*id)) return;
        std::lock_guard lock(mutex_);
        if (!session_id_) session_id_ = std::string(*id);
    }

    static std::string http_error(int status, const std::string& body) {
        auto m = proto::read_message(body);
        if (m && m->kind == proto::Kind::error && !m->error_message.empty())
            return m->error_message;
        return fmt::format("HTTP {}", status);
    }

    // A server request met in a stream, answered from the answer thread.
    void answer_later(proto::Message m) {
        const auto text = m.method == "ping"
                              ? proto::result_text(m.id, nlohmann::json::object())
                              : proto::error_text(m.id, proto::kMethodNotFound, "Method not found");
        std::lock_guard lock(mutex_);
        outbox_.push_back(text);
        if (!answerer_.joinable() && !stopping_) {
            auto t = threads::spawn("mcp-http-answer", [this] { answer_loop(); });
            if (t) answerer_ = std::move(*t);
        }
        wake_.notify_all();
    }

    void answer_loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stopping_ || !outbox_.empty(); });
            if (outbox_.empty() && stopping_) return;
            std::string text = std::move(outbox_.front());
            outbox_.pop_front();
            lock.unlock();
            ReplyReader ignored(std::nullopt, [](proto::Message) {});
            (void)client_.send(post(text, Clock::now() + std::chrono::seconds(5)), ignored);
            lock.lock();
        }
    }

    void stop_answers() {
        std::thread t;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            outbox_.clear();
            t = std::move(answerer_);
            wake_.notify_all();
        }
        if (t.joinable()) t.join();
    }

    http::Client client_;
    std::string url_;
    http::Headers headers_;
    std::optional<std::string> bearer_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::string> session_id_;
    std::string version_;
    std::deque<std::string> outbox_;
    std::thread answerer_;
    bool stopping_ = false;
};

}  // namespace

Outcome<std::unique_ptr<Transport>> start_http(const McpServerProfile& profile,
                                               const McpSecrets& secrets) {
    if (!profile.url) return std::unexpected(validation("url", "HTTP endpoint is missing"));
    KLV_TRY(validate_endpoint_url(*profile.url));
    // Names compare without regard to case: of two that differ only so, the later in byte
    // order is the one sent.
    std::map<std::string, std::pair<std::string, std::string>> by_name;
    for (const auto& [name, value] : secrets.headers) {
        if (!http::is_header_name(name))
            return std::unexpected(validation("headers", "invalid HTTP header name: " + name));
        if (!http::is_header_value(value))
            return std::unexpected(validation("headers", "invalid HTTP header value"));
        by_name[ascii::to_lower(name)] = {name, value};
    }
    http::Headers headers;
    for (auto& [lower, entry] : by_name)
        headers.emplace_back(entry.first, entry.second);
    const auto parsed = url::parse(*profile.url);
    if (!parsed)
        return std::unexpected(validation("url", "MCP endpoint must be a valid HTTP or HTTPS URL"));
    const Limits l = limits();
    http::Options options;
    options.connect_timeout = l.connect;
    options.total_timeout = l.request;
    options.user_agent = fmt::format("kelvantrim/{}", app_info::kVersion);
    options.origin = parsed->origin();
    options.loopback_http = parsed->scheme == "http";
    options.pooled = true;
    auto client = http::Client::make(std::move(options));
    if (!client) return std::unexpected(internal(client.error()));
    return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(
        std::move(*client), *profile.url, std::move(headers), secrets.bearer_token));
}

}  // namespace klv::mcp_client
