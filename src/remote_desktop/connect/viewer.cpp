#include "remote_desktop/connect/viewer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "models/record.hpp"

namespace klv::remote_connect::viewer {
namespace {

using namespace std::chrono_literals;
using clock::Mono;
using protocol::Message;
using transport::Bytes;
using transport::Transport;

constexpr auto kSlice = 20ms;
constexpr auto kPoll = 100ms;

std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string address_text(const sockaddr_in& a) {
    char buffer[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, buffer, sizeof buffer);
    return std::string(buffer) + ":" + std::to_string(ntohs(a.sin_port));
}

std::string_view codec_name(media::Codec c) {
    return c == media::Codec::h264 ? "h264" : "jpeg";
}

// The transports the dials have proven, and the dials still running.
struct Reach {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Transport> proven;
    std::size_t running = 0;
    bool aborted = false;
    std::list<std::shared_ptr<transport::Link>> links;
    std::vector<std::thread> threads;

    bool is_aborted() {
        std::lock_guard lock(mutex);
        return aborted;
    }
    // Keeps the link so that an abort reaches a handshake blocked on it; false once aborted.
    bool watch(const std::shared_ptr<transport::Link>& link) {
        std::lock_guard lock(mutex);
        if (aborted) return false;
        links.push_back(link);
        return true;
    }
    void deliver(Transport t) {
        std::lock_guard lock(mutex);
        if (aborted) {
            t.close();
            return;
        }
        proven.push_back(std::move(t));
        changed.notify_all();
    }
    void done() {
        std::lock_guard lock(mutex);
        --running;
        changed.notify_all();
    }
    void abort_all() {
        {
            std::lock_guard lock(mutex);
            aborted = true;
            for (auto& l : links)
                l->close();
            for (auto& t : proven)
                t.close();
            changed.notify_all();
        }
        for (auto& t : threads)
            if (t.joinable()) t.join();
        threads.clear();
    }
};

// A TCP connection within the limit, giving up early when the reach is aborted.
Result<int> dial(const sockaddr_in& to, std::chrono::milliseconds limit, Reach& reach) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(Error::from_errno("socket", errno));
    auto failed = [&](std::string text) -> Result<int> {
        ::close(fd);
        return fail(std::move(text));
    };
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
        errno != EINPROGRESS)
        return failed("direct connection to " + address_text(to) + " refused");
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (reach.is_aborted()) return failed("aborted");
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= 0ms) return failed("direct connection to " + address_text(to) + " timed out");
        pollfd p{fd, POLLOUT, 0};
        const auto slice = std::min<std::chrono::milliseconds>(
            kSlice, std::chrono::duration_cast<std::chrono::milliseconds>(left) + 1ms);
        const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (n < 0 && errno != EINTR) return failed("poll failed");
        if (n > 0) break;
    }
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return failed("direct connection to " + address_text(to) + " refused");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void reach_host(const sockaddr_in& to, secure::PeerHelloGate& gate, const Bytes& hello,
                const ViewerLimits& limits, Reach& reach) {
    auto fd = dial(to, limits.dial, reach);
    if (!fd) return;
    auto t = transport::tcp_transport(*fd);
    if (!t) return;
    if (!reach.watch(t->link())) {
        t->close();
        return;
    }
    auto proven = secure::viewer_handshake(std::move(*t), gate, hello, limits.secure);
    if (proven) reach.deliver(std::move(proven->first));
}

// The page's view of one session.
class Session {
  public:
    Session(ViewerRunInputs& in, const ViewerLimits& limits)
        : in_(in), limits_(limits), clock_(*limits.clock) {}

    void emit(const std::string& json) {
        if (in_.events) (void)in_.events(json);
    }
    void ended(const std::string& reason) {
        emit(R"({"type":"ended","session_id":)" + json_text(in_.session_id) + R"(,"reason":)" +
             json_text(reason) + "}");
    }

    // Reaching the host; the proven transport, or the end reason.
    std::variant<Transport, std::string> reach(secure::PeerHelloGate& gate, const Bytes& hello) {
        Reach reach;
        const std::size_t n = std::min(in_.candidates.size(), kMaxDials);
        for (std::size_t i = 0; i < n; ++i) {
            {
                std::lock_guard lock(reach.mutex);
                ++reach.running;
            }
            auto thread = threads::spawn("connect-dial", [&, to = in_.candidates[i]] {
                reach_host(to, gate, hello, limits_, reach);
                reach.done();
            });
            if (thread) {
                reach.threads.push_back(std::move(*thread));
            } else {
                reach.done();
            }
        }
        std::optional<Transport> chosen;
        if (n > 0) {
            auto got = wait(reach, std::chrono::steady_clock::now() + limits_.direct_wait);
            if (auto* reason = std::get_if<std::string>(&got)) {
                reach.abort_all();
                return *reason;
            }
            chosen = std::move(std::get<std::optional<Transport>>(got));
        }
        reach.abort_all();
        if (chosen) return std::move(*chosen);

        if (!in_.relay) {
            startup_report::warn(
                "Connect viewer: the host is not reachable directly and no relay was offered");
            return std::string("connection_failed");
        }
        // The relay, on a task of its own so that an End still ends the wait.
        Reach relay;
        std::optional<Error> relay_error;
        relay.running = 1;
        auto offer = *in_.relay;
        auto thread = threads::spawn("connect-dial", [&, offer] {
            // Watched from before it opens, so that an End cuts the opening short.
            auto t = transport::connect_relay(
                limits_.relay_connect, offer.url, in_.session_id, "viewer", offer.token,
                [&](const std::shared_ptr<transport::Link>& link) { return relay.watch(link); });
            if (t && !relay.is_aborted()) {
                auto proven = secure::viewer_handshake(std::move(*t), gate, hello, limits_.secure);
                if (proven) {
                    relay.deliver(std::move(proven->first));
                } else {
                    std::lock_guard lock(relay.mutex);
                    relay_error = proven.error();
                }
            } else if (!t) {
                std::lock_guard lock(relay.mutex);
                relay_error = t.error();
            }
            relay.done();
        });
        if (!thread) {
            startup_report::warn("Connect viewer: " + thread.error().display());
            return std::string("connection_failed");
        }
        relay.threads.push_back(std::move(*thread));
        auto got = wait(relay, std::nullopt);
        if (auto* reason = std::get_if<std::string>(&got)) {
            relay.abort_all();
            return *reason;
        }
        auto t = std::move(std::get<std::optional<Transport>>(got));
        relay.abort_all();
        if (t) return std::move(*t);
        // The token was registered with the redactor when the offer was read, so the log keeps
        // it out whatever the error says.
        startup_report::warn("Connect viewer: " +
                             (relay_error ? relay_error->display() : std::string("relay failed")));
        return std::string("connection_failed");
    }

    // The first proven transport, none when every task ended or the deadline passed, or the
    // reason of an End from the page meanwhile.
    std::variant<std::optional<Transport>, std::string> wait(
        Reach& reach, std::optional<std::chrono::steady_clock::time_point> deadline) {
        bool watching = in_.commands != nullptr;
        for (;;) {
            {
                std::unique_lock lock(reach.mutex);
                reach.changed.wait_for(lock, kSlice,
                                       [&] { return !reach.proven.empty() || reach.running == 0; });
                if (!reach.proven.empty()) {
                    Transport t = std::move(reach.proven.front());
                    reach.proven.pop_front();
                    // The chosen one stays open when the others are aborted.
                    reach.links.remove(t.link());
                    return std::optional<Transport>(std::move(t));
                }
                if (reach.running == 0) return std::optional<Transport>();
            }
            if (deadline && std::chrono::steady_clock::now() >= *deadline)
                return std::optional<Transport>();
            while (watching) {
                auto c = in_.commands->pop(std::chrono::steady_clock::now());
                if (!c) {
                    watching = !in_.commands->closed();
                    break;
                }
                // Only an End matters before there is a host to talk to.
                if (auto* end = std::get_if<End>(&*c)) return end->reason;
            }
        }
    }

    std::string serve(std::unique_ptr<secure::Channel> channel, transport::Path path) {
        channel_ = std::move(channel);
        path_ = path;
        started_ = clock_.now();
        stats_since_ = started_;
        last_heard_ = started_;
        next_tick_ = started_;
        start_pumps();
        for (;;) {
            if (auto reason = next()) return *reason;
        }
    }

    void stop(const std::string& reason) {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            cv_.notify_all();
        }
        if (channel_) channel_->close(reason);
        for (auto* t : {&channel_pump_, &command_pump_})
            if (t->joinable()) t->join();
    }

  private:
    void start_pumps() {
        auto* ch = channel_.get();
        channel_pump_ = std::thread([this, ch] {
            threads::set_current_name("connect-pump");
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) return;
                }
                const auto asked = std::chrono::steady_clock::now();
                auto item = ch->recv(kPoll);
                if (!item) {
                    if (std::chrono::steady_clock::now() - asked < kPoll) {
                        std::lock_guard lock(mutex_);
                        message_closed_ = true;
                        cv_.notify_all();
                        return;
                    }
                    continue;
                }
                const bool last = !item->has_value();
                put(message_, std::move(*item));
                if (last) return;
            }
        });
        auto commands = in_.commands;
        command_pump_ = std::thread([this, commands] {
            threads::set_current_name("connect-pump");
            for (;;) {
                {
                    std::lock_guard lock(mutex_);
                    if (stopping_) return;
                }
                auto c = commands ? commands->pop(std::chrono::steady_clock::now() + kPoll)
                                  : std::nullopt;
                if (!c) {
                    if (!commands || commands->closed()) {
                        std::lock_guard lock(mutex_);
                        command_closed_ = true;
                        cv_.notify_all();
                        return;
                    }
                    continue;
                }
                put(command_, std::move(*c));
            }
        });
    }

    template <class T>
    void put(std::optional<T>& slot, T item) {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stopping_ || !slot.has_value(); });
        if (stopping_) return;
        slot.emplace(std::move(item));
        cv_.notify_all();
    }

    std::optional<std::string> next() {
        std::unique_lock lock(mutex_);
        auto ready = [&](int s, Mono::time_point now) {
            if (s == 0) return message_.has_value() || message_closed_;
            if (s == 1) return command_.has_value() || command_closed_;
            return now >= next_tick_;
        };
        clock_.wait_until(cv_, lock, next_tick_, [&] {
            const auto now = clock_.now();
            return ready(0, now) || ready(1, now) || ready(2, now);
        });
        const auto now = clock_.now();
        const int first = turn_;
        turn_ = (turn_ + 1) % 3;
        for (int i = 0; i < 3; ++i) {
            const int s = (first + i) % 3;
            if (!ready(s, now)) continue;
            if (s == 0) {
                if (!message_) return "connection_lost";
                auto item = std::move(*message_);
                message_.reset();
                cv_.notify_all();
                lock.unlock();
                return on_message(std::move(item));
            }
            if (s == 1) {
                if (!command_) return "local_ended";
                auto c = std::move(*command_);
                command_.reset();
                cv_.notify_all();
                lock.unlock();
                return on_command(std::move(c));
            }
            next_tick_ = std::max(next_tick_ + 1s, now);
            lock.unlock();
            return tick(now);
        }
        return std::nullopt;
    }

    std::optional<std::string> on_message(secure::Channel::Item item) {
        last_heard_ = clock_.now();
        if (!item) {
            return item.error().display().find("connection_lost") != std::string::npos
                       ? "connection_lost"
                       : "failed";
        }
        return std::visit([&](auto& m) { return handle(m); }, *item);
    }

    std::optional<std::string> handle(protocol::HostInfo& info) {
        codec_ = info.codec;
        emit(R"({"type":"connected","session_id":)" + json_text(in_.session_id) + R"(,"path":")" +
             std::string(transport::path_name(path_)) + R"(","host_info":)" + records::write(info) +
             R"(,"sas":)" + json_text(in_.sas) + "}");
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::VideoFormat& f) {
        codec_ = f.codec;
        emit(R"({"type":"video_format","display":)" + std::to_string(f.display) + R"(,"width":)" +
             std::to_string(f.width) + R"(,"height":)" + std::to_string(f.height) +
             R"(,"codec":")" + std::string(codec_name(f.codec)) + "\"}");
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Video& v) {
        ++frames_;
        bytes_ += v.body.size();
        if (v.body.size() < 13 || !in_.frames) return std::nullopt;
        const bool taken = in_.frames(frame_message(codec_, v.body)).has_value();
        if (!taken) {
            // The page missed a picture: once it takes frames again, a keyframe repaints it.
            frame_dropped_ = true;
        } else if (frame_dropped_) {
            frame_dropped_ = false;
            if (!channel_->send(protocol::Control{protocol::Keyframe{}})) return "connection_lost";
        }
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Cursor& c) {
        emit(R"({"type":"cursor","x":)" + std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) +
             R"(,"visible":)" + (c.visible ? "true" : "false") + "}");
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Clipboard& c) {
        emit(R"({"type":"clipboard","text":)" + json_text(c.text) + "}");
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Permissions& p) {
        emit(std::string(R"({"type":"permissions","control":)") + (p.control ? "true" : "false") +
             R"(,"clipboard":)" + (p.clipboard ? "true" : "false") + "}");
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Ping& p) {
        (void)channel_->send(protocol::Pong{p.value});
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Pong& p) {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(clock_.now() - started_).count();
        const auto value = static_cast<std::int64_t>(std::min<std::uint64_t>(
            p.value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
        const std::int64_t diff = us > value ? us - value : 0;
        rtt_ms_ = static_cast<std::uint32_t>(
            std::min<std::int64_t>(diff / 1000, std::numeric_limits<std::uint32_t>::max()));
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Bye& b) { return peer_end_reason(b.reason); }
    template <class M>
    std::optional<std::string> handle(M&) {
        return std::nullopt;
    }

    std::optional<std::string> on_command(ViewerCommand c) {
        Status sent;
        if (auto* input = std::get_if<Input>(&c)) {
            if (input->events.size() > protocol::kMaxInputEvents)
                input->events.resize(protocol::kMaxInputEvents);
            sent = channel_->send(protocol::Input{std::move(input->events)});
        } else if (auto* ack = std::get_if<FrameAck>(&c)) {
            sent = channel_->send(protocol::FrameAck{ack->frame_id, ack->decode_ms});
        } else if (auto* control = std::get_if<ControlCommand>(&c)) {
            sent = channel_->send(control->control);
        } else if (auto* clip = std::get_if<Clipboard>(&c)) {
            sent = channel_->send(protocol::Clipboard{std::move(clip->text)});
        } else {
            return std::get<End>(c).reason;
        }
        if (!sent) return "connection_lost";
        return std::nullopt;
    }

    std::optional<std::string> tick(Mono::time_point now) {
        // The host pings every second: this much silence means it is gone.
        if (now - last_heard_ >= limits_.silence) return "connection_lost";
        const double elapsed =
            std::max(0.001, std::chrono::duration<double>(now - stats_since_).count());
        const auto fps = rate(frames_ / elapsed);
        const auto kbps = rate(static_cast<double>(bytes_) * 8 / 1000 / elapsed);
        emit(R"({"type":"stats","fps":)" + std::to_string(fps) + R"(,"kbps":)" +
             std::to_string(kbps) + R"(,"rtt_ms":)" + std::to_string(rtt_ms_) + R"(,"path":")" +
             std::string(transport::path_name(path_)) + "\"}");
        frames_ = 0;
        bytes_ = 0;
        stats_since_ = now;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - started_);
        (void)channel_->send(protocol::Ping{static_cast<std::uint64_t>(us.count())});
        return std::nullopt;
    }

    ViewerRunInputs& in_;
    const ViewerLimits& limits_;
    clock::Clock& clock_;
    std::unique_ptr<secure::Channel> channel_;
    transport::Path path_ = transport::Path::direct;
    media::Codec codec_ = media::Codec::jpeg;
    Mono::time_point started_, stats_since_, last_heard_, next_tick_;
    std::uint64_t bytes_ = 0;
    std::uint32_t frames_ = 0;
    std::uint32_t rtt_ms_ = 0;
    bool frame_dropped_ = false;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<secure::Channel::Item> message_;
    std::optional<ViewerCommand> command_;
    bool message_closed_ = false, command_closed_ = false, stopping_ = false;
    int turn_ = 0;
    std::thread channel_pump_, command_pump_;
};

}  // namespace

transport::Bytes frame_message(media::Codec codec, transport::ByteView body) {
    Bytes out;
    out.reserve(body.size() + 1);
    out.push_back(codec == media::Codec::h264 ? 0 : 1);
    out.push_back(body[4]);
    out.insert(out.end(), body.begin(), body.begin() + 4);
    out.insert(out.end(), body.begin() + 5, body.end());
    return out;
}

std::uint32_t rate(double value) {
    const double r = std::round(value);
    if (!(r > 0)) return 0;
    if (r >= 4294967295.0) return 4294967295U;
    return static_cast<std::uint32_t>(r);
}

std::string run(ViewerRunInputs in, ViewerLimits limits) {
    Session session(in, limits);
    auto finish = [&](const std::string& reason) {
        session.ended(reason);
        if (in.inner) {
            (void)in.inner->send_signal(signaling::hangup(in.session_id, reason));
            auto guard = in.inner->lock();
            in.inner->state().viewers.erase(in.session_id);
            in.inner->state().viewer_touched = std::chrono::steady_clock::now();
        }
        return reason;
    };
    auto plain =
        protocol::encode(protocol::Hello{protocol::Role::viewer, in.session_id, "0.8.0", "linux"});
    if (!plain) return finish("failed");
    auto hello = in.sealer.seal(*plain);
    if (!hello) return finish("failed");
    // The gate owns the opener until the channel takes it, one record further on.
    auto gate = std::make_shared<secure::PeerHelloGate>(std::move(in.opener), protocol::Role::host,
                                                        in.session_id);
    auto reached = session.reach(*gate, *hello);
    if (auto* reason = std::get_if<std::string>(&reached)) return finish(*reason);
    auto t = std::move(std::get<Transport>(reached));

    auto start = protocol::encode(protocol::Start{});
    if (!start) {
        t.close();
        return finish("failed");
    }
    auto sealed = in.sealer.seal(*start);
    if (!sealed) {
        t.close();
        return finish("failed");
    }
    if (!t.writer.send(*sealed)) {
        t.close();
        return finish("connection_lost");
    }
    auto host_opener = gate->take_opener();
    if (!host_opener) {
        t.close();
        return finish("failed");
    }
    const auto path = t.path;
    auto channel = secure::Channel::start(std::move(t), std::move(in.sealer),
                                          std::move(*host_opener), limits.secure);
    if (!channel) return finish("failed");
    const std::string reason = session.serve(std::move(*channel), path);
    session.stop(reason);
    return finish(reason);
}

ViewerRunInputs inputs_of(ViewerRun run, std::shared_ptr<Inner> inner) {
    ViewerRunInputs in;
    in.session_id = std::move(run.session_id);
    for (const auto& text : run.candidates)
        if (auto address = transport::parse_candidate(text)) in.candidates.push_back(*address);
    in.sas = std::move(run.sas);
    if (run.keys) {
        in.sealer = std::move(run.keys->sealer);
        in.opener = std::move(run.keys->opener);
    }
    in.inner = std::move(inner);
    in.events = std::move(run.events);
    in.frames = std::move(run.frames);
    in.commands = std::move(run.commands);
    in.relay = std::move(run.relay);
    return in;
}

void install(Inner& inner) {
    // The manager owns its runner: a weak reference keeps the two from owning each other.
    std::weak_ptr<Inner> weak = inner.weak_from_this();
    inner.set_viewer_runner([weak](ViewerRun run) -> std::string {
        auto self = weak.lock();
        if (!self) return "app_exit";
        return viewer::run(inputs_of(std::move(run), std::move(self)));
    });
}

Status spawn(ViewerRunInputs in, ViewerLimits limits) {
    auto thread = threads::spawn("connect-viewer", [in = std::move(in), limits]() mutable {
        (void)run(std::move(in), limits);
    });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return {};
}

}  // namespace klv::remote_connect::viewer
