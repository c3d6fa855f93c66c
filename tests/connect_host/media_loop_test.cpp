// The capture and encode loop: against a real X server and the real JPEG encoder, and with a
// capturer that never opens on a clock the test moves.
#include "remote_desktop/connect/host/media.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "media_x11/x11_peer.hpp"
#include "support/scoped_log.hpp"
#include "support/xvfb.hpp"

namespace klv::remote_connect::host {
namespace {

using namespace std::chrono_literals;

struct Session {
    explicit Session(MediaLoopArgs base = {}) : args(std::move(base)) {
        args.commands = commands;
        args.out = out;
        args.in_flight = in_flight;
    }
    void start(MediaWorld world) {
        thread = std::thread(
            [this, world = std::move(world)]() mutable { media_loop(args, std::move(world)); });
    }
    ~Session() {
        commands->close();
        out->receiver_gone();
        if (thread.joinable()) thread.join();
    }
    std::shared_ptr<Mailbox<MediaCommand>> commands = std::make_shared<Mailbox<MediaCommand>>();
    std::shared_ptr<BoundedMailbox<MediaOut>> out =
        std::make_shared<BoundedMailbox<MediaOut>>(kMediaOutCapacity);
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight =
        std::make_shared<std::atomic<std::uint32_t>>(0);
    MediaLoopArgs args;
    std::thread thread;
};

TEST(MediaLoopOnX, AMissingDisplayIsSwitchedSilentlyAndTheFirstValuesComeInOrder) {
    test::Xvfb xvfb("1920x1080x24");
    test::ScopedLog log;
    test::XPeer peer;
    peer.fill_root(0, 0, 1920, 1080, 0x336699);
    MediaLoopArgs args;
    args.display = 5;  // gone: display 0 is the only one
    args.started = clock::system().now();
    Session s(args);
    s.start(system_media_world());

    auto display = s.out->pop();
    ASSERT_TRUE(display && std::holds_alternative<OutDisplay>(*display));
    EXPECT_EQ(std::get<OutDisplay>(*display).display.index, 0U);
    EXPECT_EQ(std::get<OutDisplay>(*display).display.width, 1920U);
    auto format = s.out->pop();
    ASSERT_TRUE(format && std::holds_alternative<OutFormat>(*format));
    EXPECT_EQ(std::get<OutFormat>(*format).display, 0U);
    EXPECT_EQ(std::get<OutFormat>(*format).width, 1920U);
    EXPECT_EQ(std::get<OutFormat>(*format).height, 1080U);
    EXPECT_EQ(std::get<OutFormat>(*format).codec, media::Codec::jpeg);
    auto video = s.out->pop();
    ASSERT_TRUE(video && std::holds_alternative<OutVideo>(*video));
    EXPECT_TRUE(std::get<OutVideo>(*video).keyframe);
    EXPECT_EQ(std::get<OutVideo>(*video).seq, 1U);
    EXPECT_FALSE(std::get<OutVideo>(*video).data.empty());
    EXPECT_EQ(s.in_flight->load(), 1U);
    // Xvfb starts with the pointer in the middle of the screen.
    auto cursor = s.out->pop();
    ASSERT_TRUE(cursor && std::holds_alternative<OutCursor>(*cursor));
    EXPECT_EQ(std::get<OutCursor>(*cursor), (OutCursor{960, 540, true}));

    // A still screen: nothing more, and the loop ends quietly when its commands close.
    s.commands->close();
    EXPECT_FALSE(s.out->pop());  // closed by the loop's end
    s.thread.join();
    EXPECT_EQ(log.count("Connect host:"), 0U) << log.text();
}

TEST(MediaLoop, CaptureFailingFromTheStartBacksOffAndGivesUpAfterTenSeconds) {
    test::ScopedLog log;
    clock::testing::ManualClock clock;
    const auto started = clock.now();
    std::mutex mutex;
    std::vector<std::int64_t> attempts;  // ms since the start
    MediaWorld world;
    world.clock = &clock;
    world.open_capturer = [&](std::uint32_t) -> Result<std::unique_ptr<media::x11::Capturer>> {
        std::lock_guard lock(mutex);
        attempts.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count());
        return std::unexpected(Error("no such visual").context("cannot capture display 0"));
    };
    world.list_displays = [] {
        return Result<std::vector<media::DisplayInfo>>(
            std::vector<media::DisplayInfo>{{0, "Display 1", 1920, 1080, 0, 0, 1.0F, true}});
    };
    world.make_encoder = nullptr;
    world.pointer = [] { return std::nullopt; };
    MediaLoopArgs args;
    args.started = started;
    Session s(args);
    s.start(std::move(world));
    std::optional<MediaOut> stopped;
    std::atomic<bool> done = false;
    std::thread reader([&] {
        stopped = s.out->pop();
        done = true;
    });
    // Moves the time in steps of 100 ms whenever the loop sleeps, until it gives up.
    while (!done)
        if (clock.await_waiters(1, 20ms)) clock.advance(100ms);
    reader.join();
    ASSERT_TRUE(stopped && std::holds_alternative<OutStopped>(*stopped));
    EXPECT_EQ(std::get<OutStopped>(*stopped).text, "cannot capture display 0: no such visual");
    s.thread.join();
    EXPECT_EQ(attempts,
              (std::vector<std::int64_t>{0, 200, 600, 1400, 3000, 5000, 7000, 9000, 11000}));
    EXPECT_EQ(log.lines_matching("WARN  Connect host: the screen cannot be captured, retrying: "
                                 "cannot capture display 0: no such visual"),
              1U)
        << log.text();
}

}  // namespace
}  // namespace klv::remote_connect::host
