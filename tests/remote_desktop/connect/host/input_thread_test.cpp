// The input thread of a hosted session: replay, grants, mapping and its failures against a
// recording desktop, and the whole path into a real X server on a private Xvfb.
#include "remote_desktop/connect/host/input.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "remote_desktop/media/x11/x11_peer.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/xvfb.hpp"

namespace klv::remote_connect::host {
namespace {

using namespace media;
using namespace std::chrono_literals;

TEST(ToDisplaySpace, MapsPixelCentres) {
    struct Case {
        std::int32_t dw, dh, fw, fh;
        Point in, out;
    };
    const Case cases[] = {
        {3840, 2160, 1920, 1080, {0, 0}, {1, 1}},
        {3840, 2160, 1920, 1080, {1919, 1079}, {3839, 2159}},
        {1920, 1080, 960, 540, {100, 50}, {201, 101}},
        {1280, 720, 1920, 1080, {1919, 1079}, {1279, 719}},
        {1920, 1080, 1920, 1080, {7, 9}, {7, 9}},
        {0, 1080, 1920, 540, {7, 9}, {7, 19}},
        {3840, 2160, 0, 1080, {7, 9}, {7, 19}},
        {1920, 1080, 960, 540, {-5, -1}, {-9, -1}},  // truncated toward zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.dw) + "x" + std::to_string(c.dh) + " from " +
                     std::to_string(c.fw) + "x" + std::to_string(c.fh));
        EXPECT_EQ(to_display_space(c.dw, c.dh, c.fw, c.fh, c.in), c.out);
    }
}

// Records what it is asked to inject; can hold an injection until the test lets it go, and can
// fail every injection.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<InputEvent> injected;
    std::vector<std::uint32_t> displays;  // the display index of each injection
    std::size_t hold_at = SIZE_MAX;       // the injection that waits for `release`
    bool held = false;
    bool released = false;
    bool fail = false;
    bool ended = false;

    template <class F>
    bool wait(F&& ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, ready);
    }
};

class RecordingInjector final : public x11::InputInjector {
  public:
    explicit RecordingInjector(std::shared_ptr<Recorder> r) : r_(std::move(r)) {}
    ~RecordingInjector() override {
        std::lock_guard lock(r_->mutex);
        r_->ended = true;
        r_->changed.notify_all();
    }
    Status inject(const DisplayInfo& display, const InputEvent& event) override {
        std::unique_lock lock(r_->mutex);
        if (r_->injected.size() == r_->hold_at) {
            r_->held = true;
            r_->changed.notify_all();
            r_->changed.wait(lock, [&] { return r_->released; });
        }
        r_->injected.push_back(event);
        r_->displays.push_back(display.index);
        r_->changed.notify_all();
        if (r_->fail) return std::unexpected(Error("XTEST refused").context("fake input"));
        return {};
    }

  private:
    std::shared_ptr<Recorder> r_;
};

class RecordingDesktop final : public x11::HostDesktop {
  public:
    explicit RecordingDesktop(std::shared_ptr<Recorder> r, bool opens = true)
        : r_(std::move(r)), opens_(opens) {}
    Result<std::string> clipboard_text() override { return std::string(); }
    Status set_clipboard_text(const std::string&) override { return {}; }
    Result<std::unique_ptr<x11::InputInjector>> injector() override {
        if (!opens_) return std::unexpected(Error("no XTEST").context("cannot open the display"));
        return std::make_unique<RecordingInjector>(r_);
    }

  private:
    std::shared_ptr<Recorder> r_;
    bool opens_;
};

struct InputThreadTest : ::testing::Test {
    void start(bool opens = true) {
        auto spawned = spawn_input_thread(std::make_shared<RecordingDesktop>(rec, opens), grant);
        ASSERT_TRUE(spawned) << spawned.error().display();
        input = std::move(*spawned);
    }
    bool send(std::vector<InputEvent> events) {
        grant->pending.fetch_add(1);
        return input.commands.send(InputEvents{std::move(events), grant->epoch.load()});
    }
    // Closes the queue and waits for the thread's end.
    void finish() {
        input.commands.reset();
        input.thread.join();
    }
    std::vector<InputEvent> injected() {
        std::lock_guard lock(rec->mutex);
        return rec->injected;
    }

    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<ControlGrant> grant = [] {
        auto g = std::make_shared<ControlGrant>();
        g->epoch = 1;
        return g;
    }();
    InputThread input;
    DisplayInfo display{1, "Display 2", 3840, 2160, 1920, 0, 1.0F, false};
};

TEST_F(InputThreadTest, BatchesBeforeADisplayAreDroppedAndCoordinatesWaitForAFrameSize) {
    start();
    ASSERT_TRUE(send({MouseMove{10, 10}, Key{"KeyA", true}}));
    ASSERT_TRUE(input.commands.send(InputReleaseAll{}));  // nothing to release on yet
    ASSERT_TRUE(input.commands.send(InputDisplay{display}));
    ASSERT_TRUE(send({MouseMove{0, 0}, MouseButtonEvent{MouseButton::right, true, 5, 6}}));
    ASSERT_TRUE(input.commands.send(InputFrameSize{1920, 1080}));
    ASSERT_TRUE(send({MouseMove{0, 0}, MouseButtonEvent{MouseButton::right, false, 1919, 1079},
                      Wheel{0, -120}, Key{"KeyB", true}, ReleaseAll{}}));
    ASSERT_TRUE(input.commands.send(InputReleaseAll{}));
    finish();
    const std::vector<InputEvent> want = {
        MouseMove{0, 0}, MouseButtonEvent{MouseButton::right, true, 5, 6},
        MouseMove{1, 1}, MouseButtonEvent{MouseButton::right, false, 3839, 2159},
        Wheel{0, -120},  Key{"KeyB", true},
        ReleaseAll{},    ReleaseAll{},  // the command
        ReleaseAll{},                   // the queue's end
    };
    EXPECT_EQ(injected(), want);
    EXPECT_EQ(rec->displays, std::vector<std::uint32_t>(want.size(), 1));
    EXPECT_EQ(grant->pending.load(), 0U);
    EXPECT_TRUE(rec->ended);
}

TEST_F(InputThreadTest, TextIsTypedSixteenCharactersAtATime) {
    start();
    ASSERT_TRUE(input.commands.send(InputDisplay{display}));
    const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    // Characters, not bytes: 16 two-byte letters and then one more.
    std::string umlauts;
    for (int i = 0; i < 17; ++i)
        umlauts += "\xC3\xA4";  // ä
    ASSERT_TRUE(send({Text{forty}, Text{""}, Text{umlauts}}));
    finish();
    std::string sixteen_umlauts;
    for (int i = 0; i < 16; ++i)
        sixteen_umlauts += "\xC3\xA4";
    const std::vector<InputEvent> want = {
        Text{forty.substr(0, 16)}, Text{forty.substr(16, 16)}, Text{forty.substr(32)},
        Text{sixteen_umlauts},     Text{"\xC3\xA4"},           ReleaseAll{},
    };
    EXPECT_EQ(injected(), want);
}

TEST_F(InputThreadTest, AWithdrawnGrantStopsTheBatchAndANewGrantDoesNotResumeIt) {
    struct Case {
        const char* name;
        std::vector<InputEvent> batch;
        std::size_t hold_at;   // the injection during which control is withdrawn
        std::size_t injected;  // what the batch got through
    };
    const Case cases[] = {
        {"between events", {Key{"KeyA", true}, Key{"KeyA", false}, Key{"KeyB", true}}, 1, 2},
        {"between text pieces", {Text{std::string(40, 'x')}, Key{"KeyC", true}}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec = std::make_shared<Recorder>();
        rec->hold_at = c.hold_at;
        grant->epoch = 1;
        start();
        ASSERT_TRUE(input.commands.send(InputDisplay{display}));
        ASSERT_TRUE(send(c.batch));
        ASSERT_TRUE(rec->wait([&] { return rec->held; }));
        grant->epoch = 0;
        grant->epoch = 2;  // granted again at once
        {
            std::lock_guard lock(rec->mutex);
            rec->released = true;
        }
        rec->changed.notify_all();
        ASSERT_TRUE(send({Key{"KeyZ", true}}));  // under the new grant
        finish();
        auto got = injected();
        ASSERT_EQ(got.size(), c.injected + 2);
        EXPECT_EQ(got[c.injected], InputEvent(Key{"KeyZ", true}));
        EXPECT_EQ(got.back(), InputEvent(ReleaseAll{}));
        EXPECT_EQ(grant->pending.load(), 0U);
    }
}

TEST_F(InputThreadTest, FailuresAreLoggedOnce) {
    struct Case {
        bool opens;
        const char* warning;
    };
    const Case cases[] = {
        {false,
         "WARN  Connect host: input injection unavailable: cannot open the display: no XTEST"},
        {true, "WARN  Connect host: input injection failed: fake input: XTEST refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.warning);
        test::ScopedLog case_log;
        rec = std::make_shared<Recorder>();
        rec->fail = true;
        start(c.opens);
        ASSERT_TRUE(input.commands.send(InputDisplay{display}) || !c.opens);
        for (int i = 0; i < 5; ++i)
            send({Key{"KeyA", true}, MouseMove{1, 2}, Text{"hello"}});
        finish();
        EXPECT_EQ(case_log.lines_matching(c.warning), 1U) << case_log.text();
        EXPECT_EQ(case_log.count("Connect host: input injection"), 1U) << case_log.text();
        EXPECT_EQ(injected().size(), c.opens ? 5U * 3 + 1 : 0U);
        // Batches the thread never took are accounted for, or refused at the send.
        EXPECT_TRUE(test::eventually([&] { return grant->pending.load() <= 5U; }, 10s));
        grant->pending = 0;
    }
}

TEST_F(InputThreadTest, SendsFailOnceTheInjectorCouldNotOpen) {
    start(false);
    input.thread.join();
    EXPECT_FALSE(input.commands.send(InputDisplay{display}));
    EXPECT_TRUE(injected().empty());
}

// The real desktop: the viewer's picture is half the display's size, so its points land on the
// display pixel under their centre; a button held when the session goes is let go (and stays
// let go once the thread's connection has closed).
TEST(InputThreadOnX, ReplaysIntoTheSharedDisplayAndLetsGoAtTheEnd) {
    test::Xvfb xvfb("3840x1080x24");
    test::XPeer peer;
    peer.open_recorder();
    auto grant = std::make_shared<ControlGrant>();
    grant->epoch = 7;
    auto spawned = spawn_input_thread(std::make_shared<x11::SystemDesktop>(), grant);
    ASSERT_TRUE(spawned) << spawned.error().display();
    auto& commands = spawned->commands;
    ASSERT_TRUE(commands.send(InputDisplay{{1, "Display 2", 1920, 1080, 1920, 0, 1.0F, false}}));
    ASSERT_TRUE(commands.send(InputFrameSize{960, 540}));
    grant->pending = 1;
    ASSERT_TRUE(commands.send(InputEvents{{MouseMove{100, 50}}, 7}));
    EXPECT_TRUE(test::eventually(
        [&] {
            return peer.pointer() == std::pair{1920 + 201, 101};
        },
        10s))
        << peer.pointer().first << "," << peer.pointer().second;
    grant->pending = 1;
    ASSERT_TRUE(
        commands.send(InputEvents{{MouseButtonEvent{MouseButton::left, true, 480, 270}}, 7}));
    EXPECT_EQ(peer.take(1), (std::vector<test::XEvent>{{4, 1}}));
    EXPECT_EQ(peer.pointer(), (std::pair{1920 + 961, 541}));
    commands.reset();
    EXPECT_EQ(peer.take(1), (std::vector<test::XEvent>{{5, 1}}));
    spawned->thread.join();
    EXPECT_EQ(grant->pending.load(), 0U);
}

}  // namespace
}  // namespace klv::remote_connect::host
