#pragma once
// Record transports of a Connect session: a byte pipe that moves whole sealed records in order
// and tells a clean end from a failure. Direct transports are plain TCP with a 4-byte big-endian
// length before each record; relayed ones are binary messages of a TLS WebSocket to the account
// service's relay. The two halves of a transport are used from two threads at once.
//
// Module klv_connect_channel (src/remote_desktop/connect/channel/): the moving side of a Connect
// session: `remote_connect::transport` (`Transport` with `RecordReader::recv(limit, deadline)` and
// `RecordWriter::send`, the shared `Link`; `tcp_transport`, blocking TCP with a 4-byte length per
// record; `connect_relay`, one binary WebSocket message per record, the token registered with the
// redactor first, its link handed to a watcher before it opens so that closing it cuts the opening
// short (`ws::Options::opening`); `is_candidate`, `parse_candidate`, `candidate_addresses`,
// `host_candidates`; `kMaxRecord`, `kHandshakeRecord`), `remote_connect::ws` (the one WebSocket
// client of Connect links: Beast over `asio::ssl` on the "connect-io" thread, the HTTP client's
// trust roots, host names checked, blocking `connect`/`read`/`write` over its queue, `stop`),
// `remote_connect::secure` (`PeerHelloGate`, `first_record`, `host_handshake`, `viewer_handshake`,
// `Channel` with its "connect-read" and "connect-write" threads and bounded queues, `Timings`).

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace klv::remote_connect::transport {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Deadline = std::chrono::steady_clock::time_point;

// The largest record either kind carries: the largest plaintext record and its 16-byte tag.
inline constexpr std::size_t kMaxRecord = 2'097'216;
// What a handshake reads before anything is authenticated: a sealed HELLO stays well below.
inline constexpr std::size_t kHandshakeRecord = 4'096;
// The error domain of a recv whose deadline passed.
inline constexpr std::string_view kTimedOutDomain = "transport_timeout";

enum class Path { direct, relay };
std::string_view path_name(Path path);  // "direct", "relay"

// One connection, shared by its two halves.
class Link {
  public:
    virtual ~Link() = default;
    // The next record of at most `limit` bytes; none at a clean end.
    virtual Result<std::optional<Bytes>> recv(std::size_t limit,
                                              std::optional<Deadline> deadline) = 0;
    virtual Status send(ByteView record) = 0;
    // The orderly end of the sending direction; failures are ignored.
    virtual void shutdown_send() = 0;
    // Makes a waiting recv return (a clean end) without touching the sending direction.
    virtual void abort_recv() = 0;
    // Ends the connection both ways at once: every blocked call returns.
    virtual void close() = 0;
};

class RecordReader {
  public:
    explicit RecordReader(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    // A record of 1 to `limit` bytes (at most kMaxRecord), none at a clean end, or the error;
    // a deadline that passes gives an error of kTimedOutDomain and leaves the stream out of step.
    Result<std::optional<Bytes>> recv(std::size_t limit = kMaxRecord,
                                      std::optional<Deadline> deadline = std::nullopt);
    void abort() { link_->abort_recv(); }

  private:
    std::shared_ptr<Link> link_;
};

class RecordWriter {
  public:
    explicit RecordWriter(std::shared_ptr<Link> link) : link_(std::move(link)) {}
    // Writes one record completely; one above kMaxRecord is refused with nothing written.
    Status send(ByteView record);
    void shutdown_send() { link_->shutdown_send(); }

  private:
    std::shared_ptr<Link> link_;
};

struct Transport {
    Transport(std::shared_ptr<Link> link, Path p)
        : reader(link), writer(link), path(p), link_(std::move(link)) {}
    RecordReader reader;
    RecordWriter writer;
    Path path;
    // Ends the connection both ways; both halves' blocked calls return.
    void close() { link_->close(); }
    // What a channel keeps to end the connection while its threads hold the halves.
    std::shared_ptr<Link> link() const { return link_; }

  private:
    std::shared_ptr<Link> link_;
};

// Takes a connected TCP socket (its descriptor, owned from now on): no-delay on, path direct.
// Setting no-delay can fail; the socket is then closed and that is the error.
Result<Transport> tcp_transport(int fd);

// Opens the relay for one session within `limit`: a wss URL, `session` and `role` appended to
// its query, the token in the X-Relay-Token header (registered with the redactor first).
// `watch`, when given, gets the link before the connection opens: closing it from another thread
// ends the opening at once, and a watch that answers false cancels it before it starts.
Result<Transport> connect_relay(
    std::chrono::milliseconds limit, std::string_view url, std::string_view session_id,
    std::string_view role, std::string_view token,
    const std::function<bool(const std::shared_ptr<Link>&)>& watch = {});

// Addresses a host offers for direct connections: 10/8, 172.16/12, 192.168/16, 100.64/10.
bool is_candidate(in_addr address);
// "a.b.c.d:port" with an offered address and a port other than 0; none for anything else.
std::optional<sockaddr_in> parse_candidate(std::string_view text);
// The interface filter over a listing: IPv4 candidates without 127/8, ascending, without
// repeats, at most 8.
std::vector<in_addr> candidate_addresses(std::span<const in_addr> interfaces);
inline constexpr std::size_t kMaxOfferedCandidates = 8;
// This computer's candidates for a listener on `port` ("192.168.1.20:40123"); none when the
// interfaces cannot be listed.
std::vector<std::string> host_candidates(std::uint16_t port);

}  // namespace klv::remote_connect::transport
