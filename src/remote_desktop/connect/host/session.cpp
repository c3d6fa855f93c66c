#include "remote_desktop/connect/host/session.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "app/dispatch/runtime.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "remote_desktop/connect/host/input.hpp"
#include "remote_desktop/media/session_check.hpp"
#include "remote_desktop/media/x11/capture.hpp"

namespace klv::remote_connect::host {
namespace {

using namespace std::chrono_literals;
using clock::Mono;
using media::Quality;
using protocol::Message;

constexpr std::size_t kMaxClipboard = 1'048'576;
constexpr std::uint64_t kMaxPendingBatches = 31;  // accepted while at most this many wait
constexpr auto kTick = 1s;
constexpr auto kLostAfter = 2s;
constexpr auto kPoll = 100ms;

std::string system_hostname() {
    std::array<char, 257> buffer{};
    if (::gethostname(buffer.data(), 256) != 0) return "unknown";
    return host_name_label(std::string(buffer.data()));
}

// The three sources that arrive from other threads, each handed over one item at a time so
// that their own queues keep their bounds, and the serve loop's wake-up.
struct Hub {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<secure::Channel::Item> message;
    bool message_closed = false;
    std::optional<MediaOut> media;
    bool media_closed = false;
    std::optional<HostCommand> command;
    bool command_closed = false;
    bool stopping = false;

    template <class T>
    void put(std::optional<T>& slot, T item) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || !slot.has_value(); });
        if (stopping) return;
        slot.emplace(std::move(item));
        cv.notify_all();
    }
    void close(bool& flag) {
        std::lock_guard lock(mutex);
        flag = true;
        cv.notify_all();
    }
};

class Session {
  public:
    Session(HostRunInputs& in, HostWorld& world, std::unique_ptr<secure::Channel> channel)
        : in_(in), world_(world), clock_(*world.clock), channel_(std::move(channel)) {
        control_ = in.permissions.control && !in.view_only;
        clipboard_ = in.permissions.clipboard;
        auto text = world_.desktop->clipboard_text();
        if (text) last_clipboard_ = std::move(*text);
        started_ = clock_.now();
        last_heard_ = started_;
        set_control(control_);
    }

    std::string serve() {
        if (auto r = begin(); r) return *r;
        for (;;) {
            if (auto r = next(); r) return *r;
        }
    }

    void stop(const std::string& reason) {
        {
            std::lock_guard lock(hub_.mutex);
            hub_.stopping = true;
            hub_.cv.notify_all();
        }
        if (media_out_) {
            media_out_->receiver_gone();
            media_out_->close();
        }
        if (grant_->epoch.exchange(0) != 0) input(InputReleaseAll{});
        input_.reset();
        if (media_commands_) media_commands_->close();
        // The capture thread may be inside a capture or an encode: it gets a moment, then it is
        // left to end by itself once it sees its queues closed.
        auto joined = std::make_shared<std::atomic<bool>>(false);
        std::optional<std::thread> stopper;
        if (capture_.joinable()) {
            stopper.emplace([t = std::move(capture_), joined]() mutable {
                t.join();
                joined->store(true);
            });
        } else {
            joined->store(true);
        }
        channel_->close(reason);
        join_within([&] { return joined->load(); }, world_.join_limit);
        if (stopper) {
            if (joined->load())
                stopper->join();
            else
                stopper->detach();
        }
        for (auto* t : {&channel_pump_, &media_pump_, &command_pump_})
            if (t->joinable()) t->join();
    }

  private:
    // Serving's first steps; an end reason when one of them ends the session.
    std::optional<std::string> begin() {
        auto displays = world_.media.list_displays ? world_.media.list_displays()
                                                   : Result<std::vector<media::DisplayInfo>>{};
        std::vector<media::DisplayInfo> list =
            displays ? std::move(*displays) : std::vector<media::DisplayInfo>{};
        std::uint32_t active = 0;
        if (auto p = std::ranges::find_if(list, [](const auto& d) { return d.primary; });
            p != list.end())
            active = p->index;
        else if (!list.empty())
            active = list.front().index;
        if (!send_host_info(list, active)) return "connection_lost";

        media_out_ = std::make_shared<BoundedMailbox<MediaOut>>(kMediaOutCapacity);
        media_commands_ = std::make_shared<Mailbox<MediaCommand>>();
        MediaLoopArgs args;
        args.codec = in_.codec;
        args.display = active;
        args.quality = quality_;
        args.commands = media_commands_;
        args.out = media_out_;
        args.in_flight = in_flight_;
        args.started = world_.media.clock->now();
        auto capture = threads::spawn("connect-capture",
                                      [args = std::move(args), mw = world_.media]() mutable {
                                          media_loop(std::move(args), std::move(mw));
                                      });
        if (!capture) return "failed";
        capture_ = std::move(*capture);

        if (auto t = spawn_input_thread(world_.desktop, grant_); t) {
            input_.emplace(std::move(t->commands));
            t->thread.detach();
        }
        start_pumps();
        const auto now = clock_.now();
        next_house_ = now;
        next_clip_ = now;
        return std::nullopt;
    }

    void start_pumps() {
        auto* hub = &hub_;
        auto* ch = channel_.get();
        channel_pump_ = std::thread([hub, ch] {
            threads::set_current_name("connect-pump");
            for (;;) {
                {
                    std::lock_guard lock(hub->mutex);
                    if (hub->stopping) return;
                }
                const auto asked = std::chrono::steady_clock::now();
                auto item = ch->recv(kPoll);
                if (!item) {
                    // Back before the wait was over: the channel has finished.
                    if (std::chrono::steady_clock::now() - asked < kPoll) {
                        hub->close(hub->message_closed);
                        return;
                    }
                    continue;
                }
                const bool last = !item->has_value();
                hub->put(hub->message, std::move(*item));
                if (last) return;
            }
        });
        auto out = media_out_;
        media_pump_ = std::thread([hub, out] {
            threads::set_current_name("connect-pump");
            while (auto item = out->pop())
                hub->put(hub->media, std::move(*item));
            hub->close(hub->media_closed);
        });
        auto commands = in_.commands;
        command_pump_ = std::thread([hub, commands] {
            threads::set_current_name("connect-pump");
            for (;;) {
                {
                    std::lock_guard lock(hub->mutex);
                    if (hub->stopping) return;
                }
                // No queue at all is an owner that is already gone.
                auto c = commands ? commands->pop(std::chrono::steady_clock::now() + kPoll)
                                  : std::nullopt;
                if (!c) {
                    if (!commands || commands->closed()) {
                        hub->close(hub->command_closed);
                        return;
                    }
                    continue;
                }
                hub->put(hub->command, std::move(*c));
            }
        });
    }

    // One pass of the loop: waits for the first source, starting at the next one in turn.
    std::optional<std::string> next() {
        std::unique_lock lock(hub_.mutex);
        auto ready = [&](int source, Mono::time_point now) {
            switch (source) {
                case 0:
                    return hub_.message.has_value() || (hub_.message_closed && !message_seen_end_);
                case 1:
                    return hub_.media.has_value() || (hub_.media_closed && !media_seen_end_);
                case 2:
                    return hub_.command.has_value() || (hub_.command_closed && !command_seen_end_);
                case 3:
                    return now >= next_house_;
                default:
                    return clipboard_ && now >= next_clip_;
            }
        };
        auto any = [&] {
            const auto now = clock_.now();
            for (int s = 0; s < 5; ++s)
                if (ready(s, now)) return true;
            return false;
        };
        const auto wake = clipboard_ ? std::min(next_house_, next_clip_) : next_house_;
        clock_.wait_until(hub_.cv, lock, wake, any);
        const auto now = clock_.now();
        const int first = turn_;
        turn_ = (turn_ + 1) % 5;
        for (int i = 0; i < 5; ++i) {
            const int s = (first + i) % 5;
            if (!ready(s, now)) continue;
            switch (s) {
                case 0: {
                    if (!hub_.message) {
                        message_seen_end_ = true;
                        return "connection_lost";
                    }
                    auto item = std::move(*hub_.message);
                    hub_.message.reset();
                    hub_.cv.notify_all();
                    lock.unlock();
                    return on_message(std::move(item));
                }
                case 1: {
                    if (!hub_.media) {
                        media_seen_end_ = true;
                        return "failed";
                    }
                    auto item = std::move(*hub_.media);
                    hub_.media.reset();
                    hub_.cv.notify_all();
                    lock.unlock();
                    return on_media(std::move(item));
                }
                case 2: {
                    if (!hub_.command) {
                        command_seen_end_ = true;
                        return "local_ended";
                    }
                    auto item = std::move(*hub_.command);
                    hub_.command.reset();
                    hub_.cv.notify_all();
                    lock.unlock();
                    return on_command(std::move(item));
                }
                case 3:
                    next_house_ = std::max(next_house_ + kTick, now);
                    lock.unlock();
                    return housekeeping(now);
                default:
                    next_clip_ = std::max(next_clip_ + kTick, now);
                    lock.unlock();
                    poll_clipboard();
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::optional<std::string> on_message(secure::Channel::Item item) {
        last_heard_ = clock_.now();
        if (!item) {
            const auto text = item.error().display();
            return text.find("connection_lost") != std::string::npos ? "connection_lost" : "failed";
        }
        return std::visit([&](auto& m) { return handle(m); }, *item);
    }

    std::optional<std::string> handle(protocol::FrameAck& ack) {
        auto it = sent_frames_.find(ack.frame_id);
        if (it == sent_frames_.end()) return std::nullopt;
        const double sample =
            std::chrono::duration<double, std::milli>(clock_.now() - it->second).count();
        sent_frames_.erase(it);
        rtt_ms_ = rtt_ms_ == 0 ? sample : 0.8 * rtt_ms_ + 0.2 * sample;
        decrement_in_flight();
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Input& m) {
        if (!control_ || grant_->epoch.load() == 0 || !input_ ||
            grant_->pending.load() > kMaxPendingBatches)
            return std::nullopt;
        grant_->pending.fetch_add(1);
        if (!input_->send(InputEvents{std::move(m.events), grant_->epoch.load()}))
            grant_->pending.fetch_sub(1);
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Clipboard& m) {
        if (!clipboard_ || !control_ || m.text.size() > kMaxClipboard) return std::nullopt;
        last_clipboard_ = m.text;
        on_blocking([desktop = world_.desktop, text = std::move(m.text)] {
            (void)desktop->set_clipboard_text(text);
        });
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Control& c) {
        if (std::holds_alternative<protocol::Keyframe>(c)) {
            media(MediaKeyframe{});
        } else if (auto* d = std::get_if<protocol::Display>(&c)) {
            media(MediaDisplay{d->index});
        } else if (auto* q = std::get_if<protocol::QualityChange>(&c)) {
            quality_ = q->value;
            bitrate_ = 0;
            media(MediaQuality{q->value});
        }
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Ping& p) {
        (void)channel_->send(protocol::Pong{p.value});
        return std::nullopt;
    }
    std::optional<std::string> handle(protocol::Bye& b) { return peer_end_reason(b.reason); }
    template <class M>
    std::optional<std::string> handle(M&) {
        return std::nullopt;
    }

    std::optional<std::string> on_media(MediaOut out) {
        if (auto* d = std::get_if<OutDisplay>(&out)) {
            input(InputDisplay{d->display});
            if (display_ && !(*display_ == d->display)) {
                display_ = d->display;
                auto listed = world_.media.list_displays
                                  ? world_.media.list_displays()
                                  : Result<std::vector<media::DisplayInfo>>{};
                if (!send_host_info(listed ? *listed : std::vector<media::DisplayInfo>{},
                                    d->display.index))
                    return "connection_lost";
            } else if (!display_) {
                display_ = d->display;
            }
            return std::nullopt;
        }
        if (auto* f = std::get_if<OutFormat>(&out)) {
            ceiling_ = bitrate_ceiling(quality_, f->width, f->height);
            input(InputFrameSize{f->width, f->height});
            sent_frames_.clear();
            in_flight_->store(0);
            if (!channel_->send(protocol::VideoFormat{f->display, f->width, f->height, f->codec}))
                return "connection_lost";
            return std::nullopt;
        }
        if (auto* v = std::get_if<OutVideo>(&out)) {
            if (await_keyframe_ && !v->keyframe) {
                decrement_in_flight();
                return std::nullopt;
            }
            transport::Bytes record;
            record.reserve(14 + v->data.size());
            record.push_back(protocol::tag::kVideo);
            for (int shift = 24; shift >= 0; shift -= 8)
                record.push_back(static_cast<std::uint8_t>(v->seq >> shift));
            record.push_back(v->keyframe ? 1 : 0);
            for (int shift = 56; shift >= 0; shift -= 8)
                record.push_back(static_cast<std::uint8_t>(v->timestamp_us >> shift));
            record.insert(record.end(), v->data.begin(), v->data.end());
            auto queued = channel_->try_send_plaintext(std::move(record));
            if (!queued) return "connection_lost";
            if (*queued) {
                await_keyframe_ = false;
                sent_frames_[v->seq] = clock_.now();
            } else {
                decrement_in_flight();
                await_keyframe_ = true;
                media(MediaKeyframe{});
            }
            return std::nullopt;
        }
        if (auto* c = std::get_if<OutCursor>(&out)) {
            auto plain = protocol::encode(protocol::Cursor{c->x, c->y, c->visible});
            if (!plain) return std::nullopt;
            auto queued = channel_->try_send_plaintext(std::move(*plain));
            if (!queued) return "connection_lost";
            return std::nullopt;
        }
        const auto& stopped = std::get<OutStopped>(out);
        startup_report::warn("Connect host: screen capture stopped: " + stopped.text);
        return "capture_failed";
    }

    std::optional<std::string> on_command(HostCommand command) {
        if (auto* end = std::get_if<HostCommand::End>(&command.value)) return end->reason;
        const auto& p = std::get<HostCommand::SetPermissions>(command.value);
        control_ = p.control && !in_.view_only;
        clipboard_ = p.clipboard;
        set_control(control_);
        if (in_.on_update) in_.on_update(HostPermissionsApplied{control_, clipboard_});
        if (!channel_->send(protocol::Permissions{control_, clipboard_})) return "connection_lost";
        return std::nullopt;
    }

    std::optional<std::string> housekeeping(Mono::time_point now) {
        // The viewer pings every second: this much silence means it is gone, however long TCP
        // would take to notice.
        if (now - last_heard_ >= world_.silence) return "connection_lost";
        if (!sent_frames_.empty()) {
            auto oldest = std::ranges::min_element(
                sent_frames_, [](const auto& a, const auto& b) { return a.second < b.second; });
            if (now - oldest->second > kLostAfter) {
                sent_frames_.clear();
                in_flight_->store(0);
                media(MediaKeyframe{});
            }
        }
        if (ceiling_ != 0) {
            const auto next = adapt_bitrate(bitrate_, ceiling_, rtt_ms_);
            if (next != bitrate_) {
                bitrate_ = next;
                media(MediaBitrate{next});
            }
        }
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - started_);
        (void)channel_->send(protocol::Ping{static_cast<std::uint64_t>(us.count())});
        return std::nullopt;
    }

    void poll_clipboard() {
        Result<std::string> text = fail("not read");
        on_blocking([&] { text = world_.desktop->clipboard_text(); });
        if (!text || text->empty() || text->size() > kMaxClipboard) return;
        if (last_clipboard_ && *last_clipboard_ == *text) return;
        last_clipboard_ = *text;
        (void)channel_->send(protocol::Clipboard{std::move(*text)});
    }

    // Runs a clipboard job where it may wait and waits for it before the next event.
    void on_blocking(std::function<void()> job) {
        if (!world_.run_blocking) {
            job();
            return;
        }
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        world_.run_blocking([job = std::move(job), done]() mutable {
            job();
            done->set_value();
        });
        finished.wait();
    }

    bool send_host_info(const std::vector<media::DisplayInfo>& displays, std::uint32_t active) {
        protocol::HostInfo info;
        info.hostname = world_.hostname ? world_.hostname() : system_hostname();
        info.os = world_.os_label ? world_.os_label() : media::x11::os_release_label();
        info.displays = displays;
        info.active_display = active;
        info.codec = in_.codec;
        info.permissions = {control_, clipboard_};
        return channel_->send(info).has_value();
    }

    void set_control(bool enable) {
        if (enable) {
            if (grant_->epoch.load() == 0) grant_->epoch.store(++grant_counter_);
        } else if (grant_->epoch.exchange(0) != 0) {
            input(InputReleaseAll{});
        }
    }

    void input(InputCommand command) {
        if (input_) (void)input_->send(std::move(command));
    }
    void media(MediaCommand command) {
        if (media_commands_) (void)media_commands_->push(std::move(command));
    }
    void decrement_in_flight() {
        auto v = in_flight_->load();
        while (v != 0 && !in_flight_->compare_exchange_weak(v, v - 1)) {
        }
    }

    HostRunInputs& in_;
    HostWorld& world_;
    clock::Clock& clock_;
    std::unique_ptr<secure::Channel> channel_;
    Hub hub_;
    std::thread channel_pump_, media_pump_, command_pump_;
    bool message_seen_end_ = false, media_seen_end_ = false, command_seen_end_ = false;
    int turn_ = 0;

    std::shared_ptr<Mailbox<MediaCommand>> media_commands_;
    std::shared_ptr<BoundedMailbox<MediaOut>> media_out_;
    std::optional<Sender<InputCommand>> input_;
    std::thread capture_;
    std::optional<media::DisplayInfo> display_;
    std::optional<std::string> last_clipboard_;
    Mono::time_point started_, last_heard_, next_house_, next_clip_;
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight_ =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    std::map<std::uint32_t, Mono::time_point> sent_frames_;
    double rtt_ms_ = 0;
    std::shared_ptr<ControlGrant> grant_ = std::make_shared<ControlGrant>();
    std::uint64_t grant_counter_ = 0;
    std::uint32_t bitrate_ = 0;
    std::uint32_t ceiling_ = 0;
    bool control_ = false;
    bool clipboard_ = false;
    bool await_keyframe_ = false;
    Quality quality_ = Quality::balanced;
};

}  // namespace

std::string host_name_label(std::string raw) {
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!raw.empty() && is_space(static_cast<unsigned char>(raw.back())))
        raw.pop_back();
    std::size_t start = 0;
    while (start < raw.size() && is_space(static_cast<unsigned char>(raw[start])))
        ++start;
    raw.erase(0, start);
    constexpr std::string_view kLocal = ".local";
    while (raw.size() >= kLocal.size() && raw.ends_with(kLocal))
        raw.resize(raw.size() - kLocal.size());
    return raw.empty() ? "unknown" : raw;
}

std::uint32_t bitrate_ceiling(Quality quality, std::uint32_t w, std::uint32_t h) {
    const std::uint64_t base = quality == Quality::speed     ? 2000
                               : quality == Quality::quality ? 12000
                                                             : 6000;
    const std::uint64_t pixels = std::max<std::uint64_t>(1, std::uint64_t{w} * h);
    const std::uint64_t v = base * pixels / 2'073'600;
    return static_cast<std::uint32_t>(std::clamp(v, base / 4, base * 4));
}

std::uint32_t adapt_bitrate(std::uint32_t current, std::uint32_t ceiling, double rtt_ms) {
    double v = current == 0 ? ceiling : current;
    if (rtt_ms > 250)
        v *= 0.75;
    else if (rtt_ms > 0 && rtt_ms < 80)
        v *= 1.1;
    v = std::clamp(v, 0.0, 4'294'967'295.0);
    auto out = static_cast<std::uint32_t>(v);
    out = std::max(out, std::min(ceiling, 300U));
    return std::min(out, ceiling);
}

bool join_within(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

HostWorld system_host_world() {
    HostWorld w;
    w.desktop = std::make_shared<media::x11::SystemDesktop>();
    w.run_blocking = [](std::function<void()> job) {
        dispatch::Runtime::shared().post_waiting(std::move(job));
    };
    w.media = system_media_world();
    return w;
}

std::string run(HostRunInputs in, HostWorld world) {
    auto hello_plain =
        protocol::encode(protocol::Hello{protocol::Role::host, in.session_id, "0.8.0", "linux"});
    if (!hello_plain) {
        if (in.listener >= 0) ::close(in.listener);
        return "failed";
    }
    auto hello = in.sealer.seal(*hello_plain);
    if (!hello) {
        if (in.listener >= 0) ::close(in.listener);
        return "failed";
    }
    auto gate = std::make_shared<secure::PeerHelloGate>(std::move(in.opener),
                                                        protocol::Role::viewer, in.session_id);

    RaceInputs race_in;
    race_in.listener = std::exchange(in.listener, -1);
    race_in.offered = in.offered;
    race_in.session_id = in.session_id;
    race_in.gate = gate;
    race_in.host_hello = std::make_shared<const transport::Bytes>(std::move(*hello));
    race_in.relay = in.relay;
    race_in.limits = world.race;

    // The owner may end the session, or change what it grants, while the race runs.
    Race race(std::move(race_in));
    std::atomic<bool> watch_stop{false};
    std::optional<std::string> ended_by_owner;
    protocol::Permissions watched = in.permissions;
    std::thread watcher;
    if (in.commands) {
        watcher = std::thread([&] {
            threads::set_current_name("connect-watch");
            ended_by_owner = wait_for_end(*in.commands, watched, watch_stop);
            if (ended_by_owner) race.abandon();
        });
    }
    auto chosen = race.choose();
    watch_stop.store(true);
    if (watcher.joinable()) watcher.join();
    in.permissions = watched;
    if (ended_by_owner) {
        if (chosen) chosen->transport.close();
        return *ended_by_owner;
    }
    if (!chosen) {
        startup_report::warn("Connect host: no transport: " + chosen.error().display());
        return "connection_failed";
    }
    const auto path = chosen->transport.path;
    if (in.on_update) in.on_update(HostConnected{path});
    auto channel = secure::Channel::start(std::move(chosen->transport), std::move(in.sealer),
                                          std::move(chosen->opener), world.channel);
    if (!channel) return "failed";

    Session session(in, world, std::move(*channel));
    const std::string reason = session.serve();
    session.stop(reason);
    return reason;
}

}  // namespace klv::remote_connect::host
