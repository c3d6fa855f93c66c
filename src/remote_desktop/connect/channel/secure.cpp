#include "remote_desktop/connect/channel/secure.hpp"

#include "base/threads.hpp"

namespace klv::remote_connect::secure {

using protocol::Message;
using transport::Bytes;
using transport::ByteView;

PeerHelloGate::PeerHelloGate(RecordOpener opener, protocol::Role expected, std::string session_id)
    : opener_(std::move(opener)), expected_(expected), session_id_(std::move(session_id)) {}

Result<protocol::Hello> PeerHelloGate::check(ByteView record) {
    std::lock_guard lock(mutex_);
    if (winner_) {
        if (record.size() == winner_->first.size() &&
            std::equal(record.begin(), record.end(), winner_->first.begin()))
            return winner_->second;
        return fail("a different HELLO arrived on a second transport");
    }
    if (!opener_) return fail("channel already established");
    auto plain = opener_->open(record);
    if (!plain) return fail("the peer's first record did not authenticate");
    auto message = protocol::decode(ByteView(plain->data(), plain->size()));
    if (!message) return std::unexpected(std::move(message.error()));
    const auto* hello = std::get_if<protocol::Hello>(&*message);
    if (hello == nullptr) return fail("the peer's first record is not HELLO");
    if (hello->role != expected_ || hello->session_id != session_id_)
        return fail("HELLO for another session or role");
    winner_.emplace(Bytes(record.begin(), record.end()), *hello);
    return *hello;
}

std::optional<RecordOpener> PeerHelloGate::take_opener() {
    std::lock_guard lock(mutex_);
    return std::exchange(opener_, std::nullopt);
}

void PeerHelloGate::put_back(RecordOpener opener) {
    std::lock_guard lock(mutex_);
    opener_ = std::move(opener);
}

Result<Bytes> first_record(transport::RecordReader& reader, const Timings& timings) {
    auto r = reader.recv(transport::kHandshakeRecord,
                         std::chrono::steady_clock::now() + timings.first_record);
    if (!r) {
        if (r.error().chain().front().domain == transport::kTimedOutDomain)
            return fail("no handshake from the peer");
        return std::unexpected(std::move(r.error()));
    }
    if (!*r) return fail("the peer closed the transport during the handshake");
    return std::move(**r);
}

Result<std::pair<transport::Transport, Bytes>> host_handshake(
    transport::Transport t, PeerHelloGate& gate, ByteView host_hello, const Timings& timings,
    std::optional<transport::Deadline> deadline) {
    auto first = first_record(t.reader, timings);
    if (!first) return std::unexpected(std::move(first.error()));
    auto hello = gate.check(*first);
    if (!hello) return std::unexpected(std::move(hello.error()));
    if (auto sent = t.writer.send(host_hello); !sent)
        return std::unexpected(std::move(sent.error()));
    auto next = t.reader.recv(transport::kHandshakeRecord, deadline);
    if (!next) {
        if (next.error().chain().front().domain == transport::kTimedOutDomain)
            return fail("the viewer did not send START in time");
        return std::unexpected(std::move(next.error()));
    }
    if (!*next) return fail("transport closed before START");
    Bytes start = std::move(**next);
    return std::pair<transport::Transport, Bytes>(std::move(t), std::move(start));
}

Result<std::pair<transport::Transport, protocol::Hello>> viewer_handshake(transport::Transport t,
                                                                          PeerHelloGate& gate,
                                                                          ByteView viewer_hello,
                                                                          const Timings& timings) {
    if (auto sent = t.writer.send(viewer_hello); !sent)
        return std::unexpected(std::move(sent.error()));
    auto first = first_record(t.reader, timings);
    if (!first) return std::unexpected(std::move(first.error()));
    auto hello = gate.check(*first);
    if (!hello) return std::unexpected(std::move(hello.error()));
    return std::pair<transport::Transport, protocol::Hello>(std::move(t), std::move(*hello));
}

Channel::Channel(transport::Transport t, Timings timings)
    : timings_(timings), path_(t.path), link_(t.link()) {}

Result<std::unique_ptr<Channel>> Channel::start(transport::Transport t, RecordSealer sealer,
                                                RecordOpener opener, Timings timings) {
    std::unique_ptr<Channel> c(new Channel(t, timings));
    // Each thread moves its key out of these at its start and owns it from then on.
    c->sealer_.emplace(std::move(sealer));
    c->opener_.emplace(std::move(opener));
    auto writer = threads::spawn("connect-write", [ch = c.get(), w = t.writer]() mutable {
        ch->write_loop(std::move(w), std::move(*ch->sealer_));
    });
    if (!writer) {
        t.close();
        c->finished_ = true;
        return std::unexpected(writer.error().context("could not start the channel's writer"));
    }
    c->writer_ = std::move(*writer);
    auto reader = threads::spawn("connect-read", [ch = c.get(), r = t.reader]() mutable {
        ch->read_loop(std::move(r), std::move(*ch->opener_));
    });
    if (!reader) {
        // The destructor stops the writer and closes the transport.
        return std::unexpected(reader.error().context("could not start the channel's reader"));
    }
    c->reader_ = std::move(*reader);
    return c;
}

void Channel::read_loop(transport::RecordReader reader, RecordOpener opener) {
    opener_.reset();
    for (;;) {
        std::optional<Item> item;
        auto r = reader.recv(transport::kMaxRecord, std::nullopt);
        if (!r)
            item.emplace(std::unexpected(r.error().context("connection_lost")));
        else if (!*r)
            item.emplace(std::unexpected(Error("connection_lost")));
        else if (auto plain = opener.open(**r); !plain)
            item.emplace(std::unexpected(Error("a record did not authenticate")));
        else
            item.emplace(protocol::decode(ByteView(plain->data(), plain->size())));
        const bool last = !item->has_value();
        std::unique_lock lock(mutex_);
        in_cv_.wait(lock, [&] { return incoming_.size() < kIncoming || receiver_gone_; });
        if (receiver_gone_) break;
        incoming_.push_back(std::move(*item));
        in_cv_.notify_all();
        if (last) break;
    }
    std::lock_guard lock(mutex_);
    incoming_ended_ = true;
    in_cv_.notify_all();
}

void Channel::write_loop(transport::RecordWriter writer, RecordSealer sealer) {
    sealer_.reset();
    for (;;) {
        Bytes record;
        {
            std::unique_lock lock(mutex_);
            out_cv_.wait(lock, [&] { return !outgoing_.empty() || outgoing_closed_; });
            if (outgoing_.empty()) break;
            record = std::move(outgoing_.front());
            outgoing_.pop_front();
            out_cv_.notify_all();
        }
        auto sealed = sealer.seal(record);
        if (!sealed) break;
        if (!writer.send(*sealed)) break;
    }
    writer.shutdown_send();
    std::lock_guard lock(mutex_);
    outgoing_closed_ = true;
    outgoing_.clear();
    writer_stopped_ = true;
    out_cv_.notify_all();
    writer_cv_.notify_all();
}

Status Channel::send(const Message& message) {
    auto record = protocol::encode(message);
    if (!record) return std::unexpected(std::move(record.error()));
    std::unique_lock lock(mutex_);
    const bool room = out_cv_.wait_for(
        lock, timings_.send_wait, [&] { return outgoing_.size() < kOutgoing || outgoing_closed_; });
    if (!room || outgoing_closed_) return fail("connection_lost");
    outgoing_.push_back(std::move(*record));
    out_cv_.notify_all();
    return {};
}

Result<bool> Channel::try_send_plaintext(Bytes record) {
    std::lock_guard lock(mutex_);
    if (outgoing_closed_) return fail("connection_lost");
    if (outgoing_.size() >= kOutgoing) return false;
    outgoing_.push_back(std::move(record));
    out_cv_.notify_all();
    return true;
}

std::optional<Channel::Item> Channel::recv(std::optional<std::chrono::milliseconds> wait) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return !incoming_.empty() || incoming_ended_; };
    if (wait) {
        if (!in_cv_.wait_for(lock, *wait, ready)) return std::nullopt;
    } else {
        in_cv_.wait(lock, ready);
    }
    if (incoming_.empty()) return std::nullopt;
    Item item = std::move(incoming_.front());
    incoming_.pop_front();
    in_cv_.notify_all();
    return item;
}

bool Channel::wait_writer(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return writer_cv_.wait_for(lock, limit, [&] { return writer_stopped_; });
}

void Channel::close(std::string_view reason) {
    if (finished_) return;
    if (auto bye = protocol::encode(protocol::Bye{std::string(reason)})) {
        std::unique_lock lock(mutex_);
        if (out_cv_.wait_for(lock, timings_.bye_wait,
                             [&] { return outgoing_.size() < kOutgoing || outgoing_closed_; }) &&
            !outgoing_closed_) {
            outgoing_.push_back(std::move(*bye));
            out_cv_.notify_all();
        }
    }
    finish();
}

// Closes the queue, gives the writer its limit to drain it, then ends the transport both ways,
// which returns whatever either thread is blocked in, and joins both.
void Channel::finish() {
    finished_ = true;
    {
        std::lock_guard lock(mutex_);
        outgoing_closed_ = true;
        receiver_gone_ = true;
        out_cv_.notify_all();
        in_cv_.notify_all();
    }
    link_->abort_recv();
    wait_writer(timings_.writer_wait);
    link_->close();
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lock(mutex_);
    incoming_.clear();
    incoming_ended_ = true;
}

Channel::~Channel() {
    if (!finished_) finish();
}

}  // namespace klv::remote_connect::secure
