#pragma once
// The WebSocket client of every Connect link (the relay here, the signaling link above it):
// Boost.Beast over TLS on one I/O thread, "connect-io", made on first use. Callers get blocking
// calls: `connect` under one deadline, `read` from a queue that the I/O thread's read loop fills
// (no next read while two messages wait, so a slow reader holds the socket back instead of
// memory growing), `write` that waits until Beast has taken the message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace klv::remote_connect::ws {

using Deadline = std::chrono::steady_clock::time_point;

class Connection;

struct Options {
    std::chrono::milliseconds limit{10'000};  // TCP, TLS and upgrade together
    std::size_t max_message = 65'536;         // messages and frames read
    std::size_t write_buffer = 128 * 1024;
    std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
    std::string timeout_message = "connection timed out";
    // Called with the connection before it starts to open, so that an abort() from another
    // thread ends the opening at once ("the connection was cancelled"). Returning false
    // cancels it before anything is sent.
    std::function<bool(const std::shared_ptr<Connection>&)> opening;
};

struct Message {
    bool binary = false;
    std::vector<std::uint8_t> payload;
};

// Opens wss://host:port/target (`target` is the path with its query). Peer verification is on,
// against the HTTP client's trust roots, with the host name (or IP literal) checked against the
// certificate; TLS 1.2 or later.
Result<std::shared_ptr<Connection>> connect(const std::string& host, std::uint16_t port,
                                            const std::string& target, const Options& options);

class Connection {
  public:
    virtual ~Connection() = default;
    // The next text or binary message (pings and pongs are answered and skipped); none when the
    // peer closed (see close_code) or the stream ended; the error of the WebSocket layer else.
    // A deadline that passes gives an error of the domain "transport_timeout".
    virtual Result<std::optional<Message>> read(std::optional<Deadline> deadline) = 0;
    virtual Status write(std::span<const std::uint8_t> payload, bool binary) = 0;
    // The close handshake, in order after what was written; returns at once.
    virtual void close_gracefully() = 0;
    // Ends the connection now: waiting reads return a clean end, writes fail; an opening still
    // under way fails at once.
    virtual void abort() = 0;
    // Makes waiting reads return a clean end, leaving writes alone.
    virtual void abort_reads() = 0;
    // The code of the peer's close frame, once one arrived.
    virtual std::optional<int> close_code() const = 0;
    // A ping with an empty payload, waiting until Beast has taken it.
    virtual Status ping() = 0;
    // When anything last arrived from the peer: a message, a piece of one, a ping or a pong.
    virtual std::chrono::steady_clock::time_point last_heard() const = 0;
};

// The domain of the error link that carries the HTTP status of a refused upgrade as its code.
inline constexpr std::string_view kUpgradeStatusDomain = "http_status";

// Stops the I/O thread (at exit); connections still open fail.
void stop();

}  // namespace klv::remote_connect::ws
