// The viewer's run: reaching a host over offered addresses (real loopback sockets), and a whole
// session against this computer's own hosted session on a private Xvfb.
#include "remote_desktop/connect/viewer.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "remote_desktop/connect/connect_fixture.hpp"
#include "remote_desktop/connect/host/session.hpp"
#include "support/connect_service.hpp"
#include "support/loopback_listener.hpp"
#include "support/scoped_log.hpp"
#include "support/test_ca.hpp"
#include "support/xvfb.hpp"

namespace klv::remote_connect::viewer {
namespace {

using namespace std::chrono_literals;
using protocol::Role;

const std::string kSession = "session-view";

sockaddr_in loopback_at(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

std::pair<int, std::uint16_t> listen_loopback(int backlog = 128) {
    test::LoopbackListener l({.backlog = backlog});
    return {l.release(), l.port()};
}

// A port nobody listens on: bound, never listening, so connections are refused at once.
std::pair<int, std::uint16_t> refusing_port() {
    test::LoopbackListener l({.backlog = std::nullopt});
    return {l.release(), l.port()};
}

// What the page would see: the events as parsed JSON, the binary frames.
struct Page {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<nlohmann::json> events;
    std::vector<transport::Bytes> frames;
    std::function<bool(std::size_t)> take_frame = [](std::size_t) { return true; };
    std::size_t offered = 0;

    ViewerChannel event_channel() {
        return [this](std::string json) -> Status {
            std::lock_guard lock(mutex);
            events.push_back(nlohmann::json::parse(json));
            changed.notify_all();
            return {};
        };
    }
    FrameChannel frame_channel() {
        return [this](std::vector<std::uint8_t> frame) -> Status {
            std::lock_guard lock(mutex);
            const bool take = take_frame(offered++);
            changed.notify_all();
            if (!take) return fail("the page is behind");
            frames.push_back(std::move(frame));
            changed.notify_all();
            return {};
        };
    }
    std::optional<nlohmann::json> wait_event(const std::string& type,
                                             std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex);
        std::optional<nlohmann::json> found;
        changed.wait_for(lock, limit, [&] {
            for (const auto& e : events)
                if (e["type"] == type) {
                    found = e;
                    return true;
                }
            return false;
        });
        return found;
    }
    bool wait_frames(std::size_t n, std::chrono::milliseconds limit = 15s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return frames.size() >= n; });
    }
};

struct Viewing {
    Viewing() {
        keys = test::agree(kSession);
        in.session_id = kSession;
        in.sas = "0042 0815";
        in.sealer = keys.viewer.sealer;
        in.opener = keys.viewer.opener;
        in.inner = manager.inner();
        in.events = page.event_channel();
        in.frames = page.frame_channel();
        in.commands = commands;
        auto guard = in.inner->lock();
        in.inner->state().viewers[kSession] = ViewerLive{commands};
    }
    ~Viewing() {
        commands->close();
        if (thread.joinable()) thread.join();
    }
    void start() {
        thread = std::thread([this] {
            run(std::move(in), limits);
            done.set_value();
        });
    }
    bool finished(std::chrono::milliseconds limit = 15s) {
        return ended.wait_for(limit) == std::future_status::ready;
    }
    test::SessionKeys keys;
    ConnectManager manager{AccountSource{}};
    std::shared_ptr<Queue<ViewerCommand>> commands = std::make_shared<Queue<ViewerCommand>>();
    ViewerRunInputs in;
    ViewerLimits limits;
    Page page;
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread thread;
};

TEST(ViewerReach, FailuresToReachTheHost) {
    struct Case {
        const char* name;
        int candidates;  // to a listener that never answers the HELLO
        int refusing;    // to a port that refuses at once
        bool relay;      // an offer whose URL the relay client refuses
        bool end_early;  // the page ends the call while it is being reached
        std::size_t dials;
        const char* reason;
        const char* warning;
        std::chrono::milliseconds at_least, below;
    };
    const Case cases[] = {
        {"nothing to try", 0, 0, false, false, 0, "connection_failed",
         "Connect viewer: the host is not reachable directly and no relay was offered", 0ms, 1s},
        {"20 silent candidates", 20, 0, false, false, 16, "connection_failed",
         "Connect viewer: the host is not reachable directly and no relay was offered", 2s, 4s},
        {"quick refusals go to the relay at once", 0, 3, true, false, 0, "connection_failed",
         "Connect viewer: relay url must", 0ms, 1s},
        {"ended while reaching", 1, 0, false, true, 1, "local_ended", nullptr, 0ms, 1500ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedLog log;
        Viewing v;
        auto [silent_fd, silent_port] = listen_loopback();
        auto [refusing_fd, refusing_port_number] = refusing_port();
        for (int i = 0; i < c.candidates; ++i)
            v.in.candidates.push_back(loopback_at(silent_port));
        for (int i = 0; i < c.refusing; ++i)
            v.in.candidates.push_back(loopback_at(refusing_port_number));
        if (c.relay)
            v.in.relay = signaling::Relay{"https://127.0.0.1:1/relay", "tok-viewer-5e6f7a8b"};
        const auto t0 = std::chrono::steady_clock::now();
        v.start();
        if (c.end_early) {
            // Once the one dial is connected, the page hangs up.
            const int accepted = ::accept4(silent_fd, nullptr, nullptr, SOCK_CLOEXEC);
            v.commands->push(End{"local_ended"});
            ASSERT_TRUE(v.finished());
            ::close(accepted);
        }
        ASSERT_TRUE(v.finished());
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
        auto ended = v.page.wait_event("ended", 0ms);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["reason"], c.reason);
        EXPECT_EQ(v.page.wait_event("connected", 0ms), std::nullopt);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 1u) << log.text();
        }
        EXPECT_EQ(log.count("tok-viewer-5e6f7a8b"), 0u);
        // Every end forgets the session and keeps signalling wanted for a while.
        {
            auto guard = v.manager.inner()->lock();
            EXPECT_EQ(v.manager.inner()->state().viewers.count(kSession), 0u);
            EXPECT_TRUE(v.manager.inner()->state().viewer_touched.has_value());
        }
        if (!c.end_early) {
            // The connections the dials made wait in the listener's backlog.
            std::size_t dialled = 0;
            ::fcntl(silent_fd, F_SETFL, O_NONBLOCK);
            while (::accept4(silent_fd, nullptr, nullptr, SOCK_CLOEXEC) >= 0)
                ++dialled;
            EXPECT_EQ(dialled, c.dials);
        }
        ::close(silent_fd);
        ::close(refusing_fd);
    }
}

TEST(ViewerReach, AnEndCutsShortARelayThatAcceptsAndStaysSilent) {
    test::ScopedLog log;
    Viewing v;
    // The relay's own limit is far beyond the wait for the end: only the End can finish it.
    v.limits.relay_connect = 60s;
    auto [relay_fd, relay_port] = listen_loopback();
    v.in.relay = signaling::Relay{fmt::format("wss://127.0.0.1:{}/relay", relay_port),
                                  "tok-viewer-9a8b7c6d"};
    v.start();
    const int accepted = ::accept4(relay_fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    v.commands->push(End{"local_ended"});
    ASSERT_TRUE(v.finished());
    auto ended = v.page.wait_event("ended", 0ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], "local_ended");
    // The relay sees its connection closed.
    const timeval patience{15, 0};
    ::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char byte = 0;
    ssize_t n = 0;
    do {
        n = ::read(accepted, &byte, 1);
    } while (n > 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(log.count("tok-viewer-9a8b7c6d"), 0u);
    ::close(accepted);
    ::close(relay_fd);
}

TEST(ViewerSession, ThirtySecondsWithoutARecordFromTheHostEndTheView) {
    // A host that proves the session, takes START and then says nothing at all.
    Viewing v;
    clock::testing::ManualClock manual;
    v.limits.clock = &manual;
    auto [fd, port] = listen_loopback();
    v.in.candidates = {loopback_at(port)};
    auto host_hello = test::sealed(v.keys.host.sealer, test::hello_of(Role::host, kSession));
    std::unique_ptr<secure::Channel> host;
    std::thread silent([&] {
        auto t = test::direct(::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC));
        secure::PeerHelloGate gate(v.keys.host.opener, Role::viewer, kSession);
        auto shaken = secure::host_handshake(std::move(t), gate, host_hello, {});
        if (!shaken) return;
        auto opener = gate.take_opener();
        if (!opener || !opener->open(shaken->second)) return;
        auto ch = secure::Channel::start(std::move(shaken->first), v.keys.host.sealer, *opener);
        if (ch) host = std::move(*ch);
    });
    v.start();
    silent.join();
    ASSERT_TRUE(host);
    ASSERT_TRUE(v.page.wait_event("stats"));  // serving: the first tick came at once
    for (int i = 0; i < 29; ++i) {
        ASSERT_TRUE(manual.await_waiters(1, 10s));
        manual.advance(1s);
    }
    EXPECT_FALSE(v.finished(0ms));
    for (int i = 0; i < 3 && !v.finished(0ms); ++i)
        if (manual.await_waiters(1, 2s)) manual.advance(1s);
    ASSERT_TRUE(v.finished());
    EXPECT_EQ((*v.page.wait_event("ended", 0ms))["reason"], "connection_lost");
    // The host hears why.
    std::optional<std::string> bye;
    for (auto item = host->recv(5s); item && *item; item = host->recv(5s))
        if (auto* b = std::get_if<protocol::Bye>(&**item)) {
            bye = b->reason;
            break;
        }
    EXPECT_EQ(bye, "connection_lost");
    ::close(fd);
}

TEST(ViewerFrames, TheBinaryMessageAndTheRates) {
    const transport::Bytes body = {0, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    const auto frame = frame_message(media::Codec::jpeg, body);
    EXPECT_EQ(frame, (transport::Bytes{1, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x12, 0x34}));
    EXPECT_EQ(frame_message(media::Codec::h264, body)[0], 0);
    struct Case {
        double in;
        std::uint32_t out;
    };
    for (const auto& c :
         {Case{0.4999, 0}, Case{0.5, 1}, Case{29.5, 30}, Case{-3, 0}, Case{1e12, 4294967295U}}) {
        EXPECT_EQ(rate(c.in), c.out) << c.in;
    }
}

// This computer's own hosted session as the peer: the real race, channel, capture and encoder.
struct Both {
    explicit Both(protocol::Permissions permissions = {true, true}) {
        auto [fd, port] = listen_loopback();
        host_in.listener = fd;
        host_in.offered = {loopback_at(port).sin_addr};
        host_in.session_id = kSession;
        host_in.commands = host_commands;
        host_in.sealer = v.keys.host.sealer;
        host_in.opener = v.keys.host.opener;
        host_in.relay = std::make_shared<Queue<signaling::Relay>>();
        host_in.relay->close();
        host_in.permissions = permissions;
        world.desktop = desktop;
        world.run_blocking = [](std::function<void()> job) {
            std::thread(std::move(job)).detach();
        };
        world.media = host::system_media_world();
        world.hostname = [] { return std::string("shared-box"); };
        world.os_label = [] { return std::string("Debian GNU/Linux 12"); };
        v.in.candidates = {loopback_at(port)};
    }
    ~Both() {
        host_commands->close();
        if (host_thread.joinable()) host_thread.join();
    }
    void start() {
        host_thread =
            std::thread([this] { host_reason.set_value(host::run(std::move(host_in), world)); });
        v.start();
    }
    struct Desktop final : media::x11::HostDesktop {
        Result<std::string> clipboard_text() override { return std::string(); }
        Status set_clipboard_text(const std::string&) override { return {}; }
        Result<std::unique_ptr<media::x11::InputInjector>> injector() override {
            struct Counting final : media::x11::InputInjector {
                explicit Counting(Desktop& d) : d_(d) {}
                Status inject(const media::DisplayInfo&, const media::InputEvent& e) override {
                    if (std::holds_alternative<media::MouseMove>(e)) d_.moves.fetch_add(1);
                    return {};
                }
                Desktop& d_;
            };
            return std::make_unique<Counting>(*this);
        }
        std::atomic<int> moves{0};
    };
    Viewing v;
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    std::shared_ptr<Queue<HostCommand>> host_commands = std::make_shared<Queue<HostCommand>>();
    host::HostRunInputs host_in;
    host::HostWorld world;
    std::promise<std::string> host_reason;
    std::thread host_thread;
};

TEST(ViewerSession, SeesTheHostsScreenSendsInputAndEndsBothSides) {
    test::Xvfb xvfb("800x600x24");
    Both b;
    b.start();
    auto connected = b.v.page.wait_event("connected");
    ASSERT_TRUE(connected) << [&] {
        std::lock_guard lock(b.v.page.mutex);
        std::string all;
        for (const auto& e : b.v.page.events)
            all += e.dump() + "\n";
        return all;
    }();
    EXPECT_EQ((*connected)["path"], "direct");
    EXPECT_EQ((*connected)["sas"], "0042 0815");
    EXPECT_EQ((*connected)["host_info"]["hostname"], "shared-box");
    auto format = b.v.page.wait_event("video_format");
    ASSERT_TRUE(format);
    EXPECT_EQ((*format)["width"], 800);
    EXPECT_EQ((*format)["codec"], "jpeg");
    ASSERT_TRUE(b.v.page.wait_frames(1));
    transport::Bytes first;
    {
        std::lock_guard lock(b.v.page.mutex);
        first = b.v.page.frames.front();
    }
    ASSERT_GT(first.size(), 30u);
    EXPECT_EQ(first[0], 1) << "JPEG tiles";
    EXPECT_EQ(first[1], 1) << "the first frame is a keyframe";
    EXPECT_EQ(first[5], 1) << "seq 1";
    // The payload: a tile count, one tile's place and length, then its JPEG data.
    EXPECT_EQ(first[14 + 2 + 8 + 4], 0xFF);
    EXPECT_EQ(first[14 + 2 + 8 + 4 + 1], 0xD8);
    b.v.commands->push(FrameAck{1, 2});

    // Input reaches the host's injector in the order the page sent it.
    for (int i = 0; i < 3; ++i)
        b.v.commands->push(Input{{media::MouseMove{10 + i, 20}}});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (b.desktop->moves.load() < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(b.desktop->moves.load(), 3);

    auto stats = b.v.page.wait_event("stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["path"], "direct");

    b.v.commands->push(End{"local_ended"});
    ASSERT_TRUE(b.v.finished());
    auto ended = b.v.page.wait_event("ended", 0ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], "local_ended");
    auto host_end = b.host_reason.get_future();
    ASSERT_EQ(host_end.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(host_end.get(), "peer_ended");
}

TEST(ViewerSession, WithNoDirectPathBothSidesMeetOnTheRelay) {
    test::Xvfb xvfb("640x480x24");
    test::TestCa ca;
    test::TrustedRoots roots{ca.ca_pem()};
    test::ConnectService service{ca};
    const std::string token = "tok-relay-3c4d5e6f";
    service.relay_session(kSession, token);
    Both b;
    // The host's listener is gone and the viewer's one address refuses: only the relay is left.
    ::close(std::exchange(b.host_in.listener, -1));
    auto [refusing_fd, refusing] = refusing_port();
    b.v.in.candidates = {loopback_at(refusing)};
    const signaling::Relay offer{service.relay_url(), token};
    b.v.in.relay = offer;
    auto relay_offer = std::make_shared<Queue<signaling::Relay>>();
    relay_offer->push(offer);
    relay_offer->close();
    b.host_in.relay = relay_offer;
    std::vector<host::HostUpdate> updates;
    std::mutex updates_mutex;
    b.host_in.on_update = [&](const host::HostUpdate& u) {
        std::lock_guard lock(updates_mutex);
        updates.push_back(u);
    };
    b.start();
    auto connected = b.v.page.wait_event("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["path"], "relay");
    ASSERT_TRUE(b.v.page.wait_frames(1));
    auto stats = b.v.page.wait_event("stats");
    ASSERT_TRUE(stats);
    EXPECT_EQ((*stats)["path"], "relay");
    {
        std::lock_guard lock(updates_mutex);
        ASSERT_FALSE(updates.empty());
        EXPECT_EQ(std::get<host::HostConnected>(updates.front()).path, transport::Path::relay);
    }
    b.host_commands->push(HostCommand{HostCommand::End{"app_locked"}});
    ASSERT_TRUE(b.v.finished());
    auto ended = b.v.page.wait_event("ended", 0ms);
    ASSERT_TRUE(ended);
    EXPECT_EQ((*ended)["reason"], "peer_locked");
    ::close(refusing_fd);
}

TEST(ViewerSession, AFrameThePageCouldNotTakeBringsOneKeyframeOnceItTakesFramesAgain) {
    test::Xvfb xvfb("640x480x24");
    Both b;
    // The page misses the second and third frames; from the fourth on it keeps up.
    b.v.page.take_frame = [](std::size_t i) { return i != 1 && i != 2; };
    b.start();
    // A still screen sends nothing after its first picture: only a keyframe sends it again.
    ASSERT_TRUE(b.v.page.wait_frames(1));
    auto wait_keyframes = [&](std::size_t n) {
        std::unique_lock lock(b.v.page.mutex);
        return b.v.page.changed.wait_for(lock, 15s, [&] {
            std::size_t keys = 0;
            for (const auto& f : b.v.page.frames)
                keys += f[1] == 1 ? 1 : 0;
            return keys >= n;
        });
    };
    // One keyframe request at a time, each once the page was offered the previous picture.
    auto offered = [&](std::size_t n) {
        std::unique_lock lock(b.v.page.mutex);
        return b.v.page.changed.wait_for(lock, 15s, [&] { return b.v.page.offered >= n; });
    };
    for (std::size_t i = 2; i <= 4; ++i) {
        b.v.commands->push(ControlCommand{protocol::Control{protocol::Keyframe{}}});
        ASSERT_TRUE(offered(i));
    }
    EXPECT_TRUE(wait_keyframes(3)) << "no keyframe came after the page caught up";
    b.v.commands->push(End{"local_ended"});
    ASSERT_TRUE(b.v.finished());
}

}  // namespace
}  // namespace klv::remote_connect::viewer
