#pragma once
// The loopback MCP endpoint: HTTP/1.1 on an already bound 127.0.0.1 socket. The accept thread
// hands on only connections whose client socket belongs to this OS user; others get a short raw
// refusal. Every request then passes the request gate (no browser, the bearer token) before the
// router sends /mcp to the MCP service and everything else to a 404.
//
// A connection holds one of the places of the agents only once a request on it passed the gate:
// until then it waits among a bounded number of newcomers, has a second to show the token and
// is closed when it has not, and the oldest newcomer makes way for a newer one, so that no number
// of idle or half-sent connections keeps an agent with the token out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "ai/control/peer.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace klv::ai_control::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (compared without case), or none.
std::optional<std::string_view> header(const Headers& headers, std::string_view name);

struct Request {
    std::string method;
    std::string target;  // below /mcp, with the prefix removed ("" for /mcp itself)
    Headers headers;
    std::string body;
};

struct Response {
    unsigned status = 200;
    Headers headers;  // content type included
    std::string body;
    bool streamed = false;  // sent piece by piece through a Stream already
};

// Where a long answer goes while it is made: the status and headers once, then pieces of the
// body as they come.
struct Stream {
    std::function<void(unsigned status, const Headers& headers)> open;
    std::function<void(std::string piece)> piece;
};

Response text_response(unsigned status, std::string body);

// What serves /mcp once the gate and the Host check passed.
class McpService {
  public:
    virtual ~McpService() = default;
    virtual Response handle(const Request& request) = 0;
    // Whether the request may wait long (a tool call waiting for the operator): it is then
    // answered off the HTTP thread, which goes on serving the other connections.
    virtual bool runs_long(const Request&) const { return false; }
    // A long request, answered through `stream` as it goes where it can be; `closed` is raised
    // when the connection closes before the answer is whole.
    virtual Response handle_long(const Request& request, std::stop_token /*closed*/,
                                 const Stream& /*stream*/) {
        return handle(request);
    }
};

// Runs a piece of work on a thread that may wait (the runtime's waiting lane).
using LongRunner = std::function<void(std::function<void()>)>;

// Answers until the MCP layer is installed.
std::shared_ptr<McpService> stand_in();
inline constexpr std::string_view kStandInText =
    "AI Control's MCP service is not available in this build yet";

// The bearer token shared with AiControl; the gate only reads it.
struct TokenSlot {
    mutable std::shared_mutex mutex;
    std::optional<std::string> token;
};

struct Gate {
    std::shared_ptr<TokenSlot> token;
    std::shared_ptr<std::atomic<std::int64_t>> last_seen_ms;
    clock::Clock* clock = nullptr;
};

// The refusal of a request, or none when it may go on (then last_seen_ms is now).
std::optional<Response> require_token(const Gate& gate, const Headers& headers);
// The Host allow-list in front of the MCP service: none when the host is one of ours.
std::optional<Response> check_host(const Headers& headers);
// The route: the MCP service for /mcp and below, else 404 with an empty body.
Response route(McpService& service, Request request);
// The same for a long request, which may answer through the stream.
Response route_long(McpService& service, Request request, std::stop_token closed,
                    const Stream& stream);

std::string_view refusal_body(peer::Refusal r);
std::string refusal_answer(peer::Refusal r);

inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
// Connections at once that showed the token; a further one that shows it is answered 503 and
// closed.
inline constexpr std::size_t kMaxConnections = 64;
// Connections at once that have not shown the token yet; one more closes the oldest of them.
inline constexpr std::size_t kMaxPending = 128;
// How long a new connection has to send a request that passes the gate.
inline constexpr std::chrono::milliseconds kTokenWait{1000};
inline constexpr std::string_view kTooManyText =
    "AI Control is serving too many connections at once; try again when one has closed";
inline constexpr std::size_t kAnswerPermits = 16;

// One running endpoint. Cancelling closes the listener and the idle connections and lets the
// open exchanges finish; abort ends them where they stand.
class Endpoint {
  public:
    struct Parts {
        int listen_fd = -1;  // bound and listening; the endpoint owns it
        Gate gate;
        std::shared_ptr<peer::Refusals> refusals;
        std::shared_ptr<McpService> service;
        LongRunner run_long;  // empty: every request is answered on the HTTP thread
    };
    static Result<std::shared_ptr<Endpoint>> start(Parts parts);
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    void cancel();
    bool finished() const;
    // Waits on the clock until both threads ended; false when the limit passed first.
    bool wait_finished(clock::Clock& clock, std::chrono::milliseconds limit);
    void abort();

    struct Impl;

  private:
    explicit Endpoint(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace klv::ai_control::server
