// A whole hosted session against a test viewer over loopback TCP: the real race, channel,
// capture loop on a private Xvfb with the JPEG encoder, and a desktop that records what the
// session does to the clipboard and the input.
#include "remote_desktop/connect/host/session.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>

#include "remote_desktop/connect/connect_fixture.hpp"
#include "support/loopback_listener.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/xvfb.hpp"

namespace klv::remote_connect::host {
namespace {

using namespace std::chrono_literals;
using protocol::Message;
using protocol::Role;

const std::string kSession = "session-host";

// What the injector was given; it can hold the input thread inside an injection.
struct Injected {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<media::InputEvent> events;
    bool hold = false;     // the next injection waits until this is false
    bool holding = false;  // an injection is waiting
    void release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    template <class F>
    bool wait(F ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, ready);
    }
};

class FakeInjector final : public media::x11::InputInjector {
  public:
    explicit FakeInjector(std::shared_ptr<std::atomic<int>> n, std::shared_ptr<Injected> seen)
        : n_(std::move(n)), seen_(std::move(seen)) {}
    Status inject(const media::DisplayInfo&, const media::InputEvent& e) override {
        if (std::holds_alternative<media::ReleaseAll>(e)) return {};
        n_->fetch_add(1);
        std::unique_lock lock(seen_->mutex);
        seen_->events.push_back(e);
        seen_->holding = seen_->hold;
        seen_->changed.notify_all();
        seen_->changed.wait(lock, [&] { return !seen_->hold; });
        seen_->holding = false;
        return {};
    }

  private:
    std::shared_ptr<std::atomic<int>> n_;
    std::shared_ptr<Injected> seen_;
};

// This computer's clipboard as the session sees it, and what it injected.
class FakeDesktop final : public media::x11::HostDesktop {
  public:
    Result<std::string> clipboard_text() override {
        std::lock_guard lock(mutex);
        ++reads;
        return text;
    }
    int read_count() {
        std::lock_guard lock(mutex);
        return reads;
    }
    Status set_clipboard_text(const std::string& t) override {
        std::lock_guard lock(mutex);
        text = t;
        ++writes;
        return {};
    }
    Result<std::unique_ptr<media::x11::InputInjector>> injector() override {
        return std::make_unique<FakeInjector>(injected, seen);
    }
    void set(std::string t) {
        std::lock_guard lock(mutex);
        text = std::move(t);
    }
    int write_count() {
        std::lock_guard lock(mutex);
        return writes;
    }
    std::string current() {
        std::lock_guard lock(mutex);
        return text;
    }
    std::mutex mutex;
    std::string text = "on the clipboard at the start";
    int writes = 0;
    int reads = 0;
    std::shared_ptr<std::atomic<int>> injected = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Injected> seen = std::make_shared<Injected>();
};

std::pair<int, std::uint16_t> listen_loopback() {
    test::LoopbackListener l({.backlog = 128});
    return {l.release(), l.port()};
}

struct Hosted {
    explicit Hosted(protocol::Permissions permissions = {true, true}, bool view_only = false) {
        keys = test::agree(kSession);
        desktop = std::make_shared<FakeDesktop>();
        std::tie(in.listener, port) = listen_loopback();
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        in.offered = {lo};
        in.session_id = kSession;
        in.commands = commands;
        in.sealer = keys.host.sealer;
        in.opener = keys.host.opener;
        in.relay = std::make_shared<Queue<signaling::Relay>>();
        in.relay->close();
        in.permissions = permissions;
        in.view_only = view_only;
        in.on_update = [this](const HostUpdate& u) {
            std::lock_guard lock(mutex);
            updates.push_back(u);
        };
        world.desktop = desktop;
        world.run_blocking = [](std::function<void()> job) {
            std::thread(std::move(job)).detach();
        };
        world.media = system_media_world();
        world.hostname = [] { return std::string("test-host"); };
        world.os_label = [] { return std::string("Debian GNU/Linux 12"); };
        world.race.deadline = 10s;
    }
    ~Hosted() {
        commands->close();
        if (host.joinable()) host.join();
        drop_viewer();
    }
    void start() {
        host = std::thread([this] { reason.set_value(run(std::move(in), world)); });
    }
    // Dials, proves the session and opens the viewer's channel.
    void connect() {
        auto t = test::direct(test::dial(port));
        auto hello = test::sealed(keys.viewer.sealer, test::hello_of(Role::viewer, kSession));
        ASSERT_TRUE(t.writer.send(hello));
        auto host_hello = t.reader.recv(4096, std::chrono::steady_clock::now() + 5s);
        ASSERT_TRUE(host_hello && *host_hello);
        ASSERT_TRUE(keys.viewer.opener.open(**host_hello));
        ASSERT_TRUE(t.writer.send(test::sealed(keys.viewer.sealer, protocol::Start{})));
        auto ch = secure::Channel::start(std::move(t), keys.viewer.sealer, keys.viewer.opener);
        ASSERT_TRUE(ch) << ch.error().display();
        viewer = std::move(*ch);
        drain();
    }
    // The next message of the kind, skipping the others; none within the limit or after the end.
    template <class M>
    std::optional<M> next(std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            while (!inbox.empty()) {
                auto m = std::move(inbox.front());
                inbox.pop_front();
                seen.push_back(m);
                if (auto* found = std::get_if<M>(&m)) return *found;
            }
            if (inbox_ended) return std::nullopt;
            if (changed.wait_until(lock, until) == std::cv_status::timeout && inbox.empty())
                return std::nullopt;
        }
    }
    // The viewer reads all the time, as a real one does, so that the host is never held back.
    void drain() {
        reader = std::thread([this] {
            for (;;) {
                auto item = viewer->recv(100ms);
                std::lock_guard lock(mutex);
                if (stop_reading) return;
                if (!item) continue;
                if (!*item) {
                    inbox_ended = true;
                    changed.notify_all();
                    return;
                }
                inbox.push_back(std::move(**item));
                changed.notify_all();
            }
        });
    }
    void drop_viewer() {
        {
            std::lock_guard lock(mutex);
            stop_reading = true;
        }
        if (reader.joinable()) reader.join();
        viewer.reset();
    }
    std::string ended(std::chrono::seconds limit = 15s) {
        if (outcome.wait_for(limit) != std::future_status::ready) return "<still running>";
        return outcome.get();
    }

    test::SessionKeys keys;
    std::shared_ptr<FakeDesktop> desktop;
    std::shared_ptr<Queue<HostCommand>> commands = std::make_shared<Queue<HostCommand>>();
    HostRunInputs in;
    HostWorld world;
    std::uint16_t port = 0;
    std::unique_ptr<secure::Channel> viewer;
    std::vector<Message> seen;
    std::promise<std::string> reason;
    std::future<std::string> outcome = reason.get_future();
    std::thread host;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Message> inbox;
    bool inbox_ended = false;
    bool stop_reading = false;
    std::thread reader;
    std::vector<HostUpdate> updates;
};

TEST(HostSession, DescribesItselfFirstThenTheFormatThenVideoAndEndsOnTheOwnersWord) {
    test::Xvfb xvfb("1280x720x24");
    Hosted h;
    h.start();
    h.connect();
    auto info = h.next<protocol::HostInfo>();
    ASSERT_TRUE(info);
    ASSERT_EQ(h.seen.size(), 1u) << "the first message is not HostInfo";
    EXPECT_EQ(info->hostname, "test-host");
    EXPECT_EQ(info->os, "Debian GNU/Linux 12");
    EXPECT_EQ(info->codec, media::Codec::jpeg);
    EXPECT_EQ(info->permissions, (protocol::Permissions{true, true}));
    ASSERT_EQ(info->displays.size(), 1u);

    auto format = h.next<protocol::VideoFormat>();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->width, 1280u);
    EXPECT_EQ(format->height, 720u);
    auto video = h.next<protocol::Video>();
    ASSERT_TRUE(video);
    ASSERT_GE(video->body.size(), 13u);
    const std::uint32_t seq = (std::uint32_t{video->body[0]} << 24) |
                              (std::uint32_t{video->body[1]} << 16) |
                              (std::uint32_t{video->body[2]} << 8) | video->body[3];
    EXPECT_EQ(seq, 1u);
    EXPECT_EQ(video->body[4], 1) << "the first video record is a keyframe";
    ASSERT_TRUE(h.viewer->send(protocol::FrameAck{seq, 3}));
    {
        std::lock_guard lock(h.mutex);
        ASSERT_FALSE(h.updates.empty());
        ASSERT_TRUE(std::holds_alternative<HostConnected>(h.updates.front()));
        EXPECT_EQ(std::get<HostConnected>(h.updates.front()).path, transport::Path::direct);
    }
    h.commands->push({HostCommand::End{"app_locked"}});
    auto bye = h.next<protocol::Bye>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, "app_locked");
    EXPECT_EQ(h.ended(), "app_locked");
}

TEST(HostSession, AViewOnlySessionNeverGrantsControlButStillSharesThisClipboard) {
    test::Xvfb xvfb("640x480x24");
    Hosted h({false, false}, true);
    h.start();
    h.connect();
    ASSERT_TRUE(h.next<protocol::HostInfo>());
    h.commands->push({HostCommand::SetPermissions{true, true}});
    auto p = h.next<protocol::Permissions>();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (protocol::Permissions{false, true}));
    // The viewer's text and input are ignored without control.
    ASSERT_TRUE(h.viewer->send(protocol::Clipboard{"from the viewer"}));
    ASSERT_TRUE(h.viewer->send(protocol::Input{{media::MouseMove{3, 4}}}));
    // The text there at the start is not sent; a change is.
    h.desktop->set("copied on the host");
    auto clip = h.next<protocol::Clipboard>();
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->text, "copied on the host");
    for (const auto& m : h.seen) {
        if (auto* c = std::get_if<protocol::Clipboard>(&m)) {
            EXPECT_NE(c->text, "on the clipboard at the start");
        }
    }
    EXPECT_EQ(h.desktop->write_count(), 0);
    EXPECT_EQ(h.desktop->injected->load(), 0);
    {
        std::lock_guard lock(h.mutex);
        ASSERT_EQ(h.updates.size(), 2u);
        auto& applied = std::get<HostPermissionsApplied>(h.updates.back());
        EXPECT_FALSE(applied.control);
        EXPECT_TRUE(applied.clipboard);
    }
    h.commands->close();
    EXPECT_EQ(h.ended(), "local_ended");
}

TEST(HostSession, ADisplayChosenByTheViewerDescribesTheHostAgain) {
    test::Xvfb xvfb("2560x720x24");
    for (std::vector<std::string> monitor :
         {std::vector<std::string>{"--setmonitor", "left", "1280/338x720/190+0+0", "screen"},
          std::vector<std::string>{"--setmonitor", "right", "1280/338x720/190+1280+0", "none"}}) {
        monitor.insert(monitor.begin(), "/usr/bin/xrandr");
        auto r = test::run_process(monitor);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    Hosted h;
    h.start();
    h.connect();
    auto first = h.next<protocol::HostInfo>();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->displays.size(), 2u);
    EXPECT_EQ(first->active_display, 0u);
    ASSERT_TRUE(h.next<protocol::Video>());
    // The first display report only records the display: no second description yet.
    EXPECT_EQ(
        std::ranges::count_if(
            h.seen, [](const Message& m) { return std::holds_alternative<protocol::HostInfo>(m); }),
        1);
    ASSERT_TRUE(h.viewer->send(protocol::Control{protocol::Display{1}}));
    auto second = h.next<protocol::HostInfo>();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->active_display, 1u);
    auto format = h.next<protocol::VideoFormat>();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->display, 1u);
    EXPECT_EQ(format->width, 1280u);
    h.commands->push({HostCommand::End{"local_ended"}});
    EXPECT_EQ(h.ended(), "local_ended");
}

TEST(HostSession, InputBatchesBeyondThirtyTwoWaitingAreDropped) {
    test::Xvfb xvfb("640x480x24");
    Hosted h;
    h.start();
    h.connect();
    // Input counts only once the host knows its display: wait for the picture.
    ASSERT_TRUE(h.next<protocol::Video>());
    auto move = [](int x) { return protocol::Input{{media::MouseMove{x, 1}}}; };
    {
        std::lock_guard lock(h.desktop->seen->mutex);
        h.desktop->seen->hold = true;
    }
    // The first batch is taken and held inside its injection; 32 more may wait, the 34th not.
    ASSERT_TRUE(h.viewer->send(move(0)));
    ASSERT_TRUE(h.desktop->seen->wait([&] { return h.desktop->seen->holding; }));
    for (int i = 1; i <= 33; ++i)
        ASSERT_TRUE(h.viewer->send(move(i)));
    // A ping behind them: its answer says every batch before it was judged.
    ASSERT_TRUE(h.viewer->send(protocol::Ping{9}));
    ASSERT_TRUE(h.next<protocol::Pong>());
    h.desktop->seen->release();
    ASSERT_TRUE(h.desktop->seen->wait([&] { return h.desktop->seen->events.size() == 33; }));
    // One more now that the queue is empty: it comes right after the 33 and nothing else.
    ASSERT_TRUE(h.viewer->send(move(1000)));
    ASSERT_TRUE(h.desktop->seen->wait([&] { return h.desktop->seen->events.size() >= 34; }));
    std::lock_guard lock(h.desktop->seen->mutex);
    const auto& events = h.desktop->seen->events;
    ASSERT_EQ(events.size(), 34u);
    EXPECT_EQ(std::get<media::MouseMove>(events[32]).x, 32);
    EXPECT_EQ(std::get<media::MouseMove>(events[33]).x, 1000) << "the 34th batch was not dropped";
}

TEST(HostSession, ClipboardTextUpToOneMebibyteCrossesBothWays) {
    test::Xvfb xvfb("640x480x24");
    Hosted h({true, true});
    h.start();
    h.connect();
    ASSERT_TRUE(h.next<protocol::HostInfo>());
    const std::string fits(1'048'576, 'a');
    const std::string over(1'048'577, 'b');
    // From the viewer: the larger one never decodes at the host (the record limit), so the
    // bound is the session's own for the text that fits.
    ASSERT_TRUE(h.viewer->send(protocol::Clipboard{fits}));
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (h.desktop->write_count() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(h.desktop->current(), fits);
    // From the host: one byte over is never sent; the next fitting change is.
    h.desktop->set(over);
    // Two more reads: at least one of them saw the larger text whole.
    const int reads = h.desktop->read_count();
    const auto polled = std::chrono::steady_clock::now() + 10s;
    while (h.desktop->read_count() < reads + 2 && std::chrono::steady_clock::now() < polled)
        std::this_thread::sleep_for(10ms);
    ASSERT_GE(h.desktop->read_count(), reads + 2);
    h.desktop->set(std::string(1'048'576, 'c'));
    auto clip = h.next<protocol::Clipboard>(15s);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->text.size(), 1'048'576u);
    EXPECT_EQ(clip->text.front(), 'c') << "the text one byte over was sent";
    h.commands->push({HostCommand::End{"local_ended"}});
    EXPECT_EQ(h.ended(), "local_ended");
}

TEST(HostSession, EndReasonsFromTheViewerAndTheTransport) {
    struct Case {
        const char* name;
        std::function<void(Hosted&)> act;
        const char* reason;
    };
    const Case cases[] = {
        {"viewer locked", [](Hosted& h) { (void)h.viewer->send(protocol::Bye{"app_locked"}); },
         "peer_locked"},
        {"viewer ended", [](Hosted& h) { (void)h.viewer->send(protocol::Bye{"local_ended"}); },
         "peer_ended"},
        {"viewer's capture",
         [](Hosted& h) { (void)h.viewer->send(protocol::Bye{"capture_failed"}); },
         "capture_failed"},
        {"transport gone", [](Hosted& h) { h.drop_viewer(); }, "connection_lost"},
    };
    test::Xvfb xvfb("640x480x24");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Hosted h;
        h.start();
        h.connect();
        ASSERT_TRUE(h.next<protocol::HostInfo>());
        c.act(h);
        EXPECT_EQ(h.ended(), c.reason);
    }
}

TEST(HostSession, TheOwnerEndingTheRaceReturnsItsReasonWithNothingLeftRunning) {
    Hosted h;
    h.start();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (testing::race_threads() < 1 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    h.commands->push({HostCommand::End{"signed_out"}});
    EXPECT_EQ(h.ended(), "signed_out");
    while (testing::race_threads() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(testing::race_threads(), 0u);
}

TEST(HostSession, AClosedCommandQueueDuringTheRaceEndsServingAsLocalEnded) {
    test::Xvfb xvfb("640x480x24");
    Hosted h;
    h.commands->close();
    h.start();
    h.connect();
    EXPECT_EQ(h.ended(), "local_ended");
}

TEST(HostSession, ThirtySecondsWithoutARecordEndTheSessionAsLost) {
    test::Xvfb xvfb("640x480x24");
    clock::testing::ManualClock manual;
    Hosted h;
    h.world.clock = &manual;
    h.start();
    h.connect();
    ASSERT_TRUE(h.next<protocol::HostInfo>());
    // Serving parks on the clock between ticks; each move is one tick.
    auto tick = [&](std::chrono::seconds d) {
        ASSERT_TRUE(manual.await_waiters(1, 10s));
        manual.advance(d);
    };
    for (int i = 0; i < 29; ++i)
        tick(1s);
    // A record at 29 s: the host's answer shows that it was heard before the next tick.
    ASSERT_TRUE(h.viewer->send(protocol::Ping{77}));
    auto pong = h.next<protocol::Pong>();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->value, 77u);
    for (int i = 0; i < 29; ++i)
        tick(1s);
    EXPECT_EQ(h.outcome.wait_for(0s), std::future_status::timeout);
    for (int i = 0; i < 3; ++i) {
        if (!manual.await_waiters(1, 2s)) break;
        manual.advance(1s);
    }
    auto bye = h.next<protocol::Bye>();
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->reason, "connection_lost");
    EXPECT_EQ(h.ended(), "connection_lost");
}

TEST(HostBitrate, FollowsTheRoundTripWithinItsBounds) {
    struct Case {
        std::uint32_t current, ceiling;
        double rtt;
        std::uint32_t out;
    };
    const Case cases[] = {
        {0, 6000, 0, 6000},     {6000, 6000, 250, 6000}, {6000, 6000, 251, 4500},
        {1000, 6000, 80, 1000}, {1000, 6000, 79, 1100},  {5800, 6000, 10, 6000},
        {350, 6000, 400, 300},  {300, 6000, 400, 300},   {0, 500, 400, 375},
        {200, 250, 400, 250},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.current) + " rtt " + std::to_string(c.rtt));
        EXPECT_EQ(adapt_bitrate(c.current, c.ceiling, c.rtt), c.out);
    }
    EXPECT_EQ(bitrate_ceiling(media::Quality::balanced, 1920, 1080), 6000u);
    EXPECT_EQ(bitrate_ceiling(media::Quality::speed, 3840, 2160), 8000u);
    EXPECT_EQ(bitrate_ceiling(media::Quality::quality, 640, 480), 3000u);
    EXPECT_EQ(bitrate_ceiling(media::Quality::speed, 0, 0), 500u);
    EXPECT_EQ(bitrate_ceiling(media::Quality::quality, 5120, 2880), 48000u);
}

TEST(HostNames, TheNameShownToTheViewer) {
    EXPECT_EQ(host_name_label("  build-box.local.local \n"), "build-box");
    EXPECT_EQ(host_name_label(".local"), "unknown");
    EXPECT_EQ(host_name_label("   "), "unknown");
    EXPECT_EQ(host_name_label("ops.example.org"), "ops.example.org");
}

}  // namespace
}  // namespace klv::remote_connect::host
