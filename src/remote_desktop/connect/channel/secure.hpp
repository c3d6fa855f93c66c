#pragma once
// The encrypted side of a Connect session. Each side proves on every transport, with its first
// record (its HELLO sealed at counter 0), that it holds the session keys; the gate lets only the
// first authenticated HELLO of the right session and role through and accepts its identical
// bytes again on other transports. The viewer's START picks the one transport that carries the
// session, and `Channel` then seals, moves and opens records on it with two threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.hpp"
#include "remote_desktop/connect/channel/transport.hpp"
#include "remote_desktop/connect/protocol/protocol.hpp"
#include "vault_crypto/channel.hpp"

namespace klv::remote_connect::secure {

using vault_crypto::channel::RecordOpener;
using vault_crypto::channel::RecordSealer;

struct Timings {
    std::chrono::milliseconds first_record{5'000};
    std::chrono::milliseconds send_wait{5'000};
    std::chrono::milliseconds bye_wait{500};
    std::chrono::milliseconds writer_wait{1'000};
};

class PeerHelloGate {
  public:
    PeerHelloGate(RecordOpener opener, protocol::Role expected, std::string session_id);

    // The peer's HELLO from a first record, or the refusal.
    Result<protocol::Hello> check(transport::ByteView record);
    // The opener for START; none once it was taken for good.
    std::optional<RecordOpener> take_opener();
    // After a START that did not authenticate.
    void put_back(RecordOpener opener);

  private:
    std::mutex mutex_;
    std::optional<RecordOpener> opener_;
    protocol::Role expected_;
    std::string session_id_;
    std::optional<std::pair<transport::Bytes, protocol::Hello>> winner_;
};

// The first record of a transport, of at most 4,096 bytes, within `timings.first_record`.
Result<transport::Bytes> first_record(transport::RecordReader& reader, const Timings& timings);

// The host's side on one transport: the peer's HELLO checked, the host's HELLO sent, then the
// next record (the START, still sealed) returned with the transport. `deadline` bounds the whole.
Result<std::pair<transport::Transport, transport::Bytes>> host_handshake(
    transport::Transport t, PeerHelloGate& gate, transport::ByteView host_hello,
    const Timings& timings, std::optional<transport::Deadline> deadline = std::nullopt);

// The viewer's side: its HELLO first, then the host's checked; the transport and the host's HELLO.
Result<std::pair<transport::Transport, protocol::Hello>> viewer_handshake(
    transport::Transport t, PeerHelloGate& gate, transport::ByteView viewer_hello,
    const Timings& timings);

class Channel {
  public:
    using Item = Result<protocol::Message>;
    static constexpr std::size_t kIncoming = 64;
    static constexpr std::size_t kOutgoing = 16;

    // Starts the reader ("connect-read") and the writer ("connect-write"); sends nothing.
    static Result<std::unique_ptr<Channel>> start(transport::Transport t, RecordSealer sealer,
                                                  RecordOpener opener, Timings timings = {});
    // Dropped without close: the reader is aborted at once; the writer writes what is queued,
    // shuts the sending side down and is waited for at most the writer's limit.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Encodes and queues, waiting for room at most `send_wait`: "connection_lost" after that or
    // once the writer stopped.
    Status send(const protocol::Message& message);
    // Queues encoded bytes only when there is room now: false when full (dropped).
    Result<bool> try_send_plaintext(transport::Bytes record);
    // The next item: a message, or the error that ended the channel. None once the channel is
    // finished and drained, or when `wait` passes first.
    std::optional<Item> recv(std::optional<std::chrono::milliseconds> wait = std::nullopt);
    // Says Bye with the reason, lets the writer finish (at most its limit) and ends everything.
    void close(std::string_view reason);

    transport::Path path() const { return path_; }

  private:
    Channel(transport::Transport t, Timings timings);
    void read_loop(transport::RecordReader reader, RecordOpener opener);
    void write_loop(transport::RecordWriter writer, RecordSealer sealer);
    bool wait_writer(std::chrono::milliseconds limit);
    void finish();

    Timings timings_;
    transport::Path path_;
    std::shared_ptr<transport::Link> link_;

    std::mutex mutex_;
    std::condition_variable in_cv_, out_cv_, writer_cv_;
    std::deque<Item> incoming_;
    bool incoming_ended_ = false;  // the reader stopped: nothing more comes
    bool receiver_gone_ = false;   // the owner stopped taking items
    std::deque<transport::Bytes> outgoing_;
    bool outgoing_closed_ = false;  // no more records may be queued
    bool writer_stopped_ = false;
    bool finished_ = false;
    std::optional<RecordSealer> sealer_;
    std::optional<RecordOpener> opener_;
    std::thread reader_, writer_;
};

}  // namespace klv::remote_connect::secure
