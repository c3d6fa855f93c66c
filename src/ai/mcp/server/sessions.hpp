#pragma once
// The server side of MCP's streamable HTTP transport: sessions named by Mcp-Session-Id, one
// JSON-RPC message per POST, JSON replies, and an event stream for "tools/call" (its progress
// notifications, then its result). What the methods mean is the Handler's business.
//
// Module klv_mcp_server (src/ai/mcp/server/): the server side of MCP's streamable HTTP transport
// (`mcp_server::`), free of anything AI Control: `Sessions` (ids of 32 random bytes in URL-safe
// Base64 in `Mcp-Session-Id`, the client's "initialize" parameters kept, at most 256, the least
// recently used dropped; one message per POST, 400 for a batch, for text that is no message and for
// a missing session, 404 for an unknown one, 202 for notifications and client answers, GET 405,
// DELETE ending the session), JSON replies and the event stream of "tools/call" (progress, then the
// result; `mcp_protocol::event_text`; through an `EventSink` each event as it is made),
// cancellation by "notifications/cancelled", DELETE and a closed connection; what the methods mean
// is a `Handler`'s; `json_text.hpp`: `append_compact` and `append_json_string`, compact JSON
// written as nlohmann writes it, with valid texts escaped in runs, which the result event is made
// with.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace klv::mcp_server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    Headers headers;
    std::string body;
};

struct HttpResponse {
    unsigned status = 200;
    Headers headers;
    std::string body;
    bool streamed = false;  // the answer went out through the EventSink; nothing more to send
};

// Where an event-stream answer goes as it is made, for a transport that can send it piece by
// piece: first the status 200 with the headers, then each event's text as it comes.
struct EventSink {
    std::function<void(const Headers& headers)> open;
    std::function<void(std::string event)> event;
};

// A JSON-RPC error answer of a method.
struct RpcError {
    int code = 0;
    std::string message;
};

// Where a running tool call reports progress: the progress value, the total when known, and a
// message for people (left out when empty).
using ProgressSink =
    std::function<void(double progress, std::optional<double> total, std::string_view message)>;

// What one session's methods do. Made by the factory when a session opens, dropped with it.
class Handler {
  public:
    virtual ~Handler() = default;
    // The "initialize" result for the client's parameters.
    virtual nlohmann::json initialize(const nlohmann::json& params) = 0;
    // Any other request but "tools/call"; `client` is the session's "initialize" parameters.
    // An error (method not found included) is an RpcError.
    virtual std::pair<nlohmann::json, std::optional<RpcError>> request(
        std::string_view method, const nlohmann::json& params, const nlohmann::json& client) = 0;
    // "tools/call": runs until its result; `progress` is empty when the request asked for none.
    virtual nlohmann::json call_tool(const nlohmann::json& params, std::stop_token cancel,
                                     ProgressSink progress) = 0;
};

using HandlerFactory = std::function<std::unique_ptr<Handler>()>;

inline constexpr std::size_t kMaxSessions = 256;
inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";

class Sessions {
  public:
    explicit Sessions(HandlerFactory factory, std::size_t max_sessions = kMaxSessions);
    ~Sessions();
    Sessions(const Sessions&) = delete;
    Sessions& operator=(const Sessions&) = delete;

    // One HTTP exchange on the MCP path. A "tools/call" runs inline on the calling thread;
    // `closed` is raised when the connection carrying it closes before the result.
    // With a sink, a "tools/call" answers through it as it goes (progress first, then the
    // result) and the response returned is marked `streamed`.
    HttpResponse handle(const HttpRequest& request, std::stop_token closed = {},
                        const EventSink* sink = nullptr);

    std::size_t count() const;

  private:
    struct Session;
    std::shared_ptr<Session> find(std::string_view id);
    HttpResponse post(const HttpRequest& request, std::stop_token closed, const EventSink* sink);

    HandlerFactory factory_;
    std::size_t max_;
    mutable std::mutex mutex_;
    std::list<std::string> recent_;  // most recently used first
    std::map<std::string, std::pair<std::shared_ptr<Session>, std::list<std::string>::iterator>,
             std::less<>>
        sessions_;
};

}  // namespace klv::mcp_server
