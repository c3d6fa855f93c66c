// The capture and encode loop: against a real X server and the real JPEG encoder, and with a
// capturer that never opens on a clock the test moves.
#include "remote_desktop/connect/host/media.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "remote_desktop/media/x11/x11_peer.hpp"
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
        thread = std::thread([this, world = std::move(world)]() mutable {
            media_loop(args, std::move(world));
            ended = true;
        });
    }
    ~Session() {
        commands->close();
        out->receiver_gone();
        // A loop asleep on a manual clock wakes only when the time moves.
        while (manual && thread.joinable() && !ended)
            if (manual->await_waiters(1, 20ms)) manual->advance(1s);
        if (thread.joinable()) thread.join();
    }
    clock::testing::ManualClock* manual = nullptr;
    std::atomic<bool> ended = false;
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
    s.manual = &clock;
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

// A display whose picture changes once, at the first capture.
class StillCapturer final : public media::x11::Capturer {
  public:
    explicit StillCapturer(media::DisplayInfo d) : display_(std::move(d)) {
        frame_.width = display_.width;
        frame_.height = display_.height;
        frame_.stride = static_cast<std::size_t>(frame_.width) * 4;
        frame_.pixels.assign(frame_.stride * frame_.height, 0x40);
    }
    const media::DisplayInfo& display() const override { return display_; }
    Result<const media::Frame*> capture(std::chrono::milliseconds) override {
        if (on_capture) on_capture();
        if (captured_) return nullptr;
        captured_ = true;
        return &frame_;
    }
    const media::Frame* last_frame() const override { return captured_ ? &frame_ : nullptr; }
    std::string_view backend() const override { return "still"; }
    std::function<void()> on_capture;

  private:
    media::DisplayInfo display_;
    media::Frame frame_;
    bool captured_ = false;
};

// What the encoders were asked, shared by every encoder the loop makes.
struct EncoderLog {
    std::mutex mutex;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // of each encoded picture
    std::vector<std::uint32_t> bitrates;                         // set_bitrate calls
    int failures_left = 0;
    std::size_t payload = 1000;
};

class FakeEncoder final : public media::VideoEncoder {
  public:
    explicit FakeEncoder(std::shared_ptr<EncoderLog> log) : log_(std::move(log)) {}
    Result<std::optional<media::EncodedFrame>> encode(const media::Frame& f, bool key) override {
        std::lock_guard lock(log_->mutex);
        if (log_->failures_left > 0) {
            --log_->failures_left;
            return std::unexpected(Error("encoder broke"));
        }
        log_->sizes.emplace_back(f.width, f.height);
        return media::EncodedFrame{std::vector<std::uint8_t>(log_->payload, 0), key};
    }
    void set_bitrate(std::uint32_t kbps) override {
        std::lock_guard lock(log_->mutex);
        log_->bitrates.push_back(kbps);
    }

  private:
    std::shared_ptr<EncoderLog> log_;
};

struct FakeWorld {
    clock::testing::ManualClock clock;
    std::shared_ptr<EncoderLog> encoders = std::make_shared<EncoderLog>();
    media::DisplayInfo display{0, "Display 1", 1920, 1080, 0, 0, 1.0F, true};
    std::mutex pointer_mutex;
    std::optional<std::pair<std::int32_t, std::int32_t>> pointer_at;
    std::vector<clock::Mono::time_point> captures;  // guarded by pointer_mutex

    MediaWorld world() {
        MediaWorld w;
        w.clock = &clock;
        w.open_capturer = [this](std::uint32_t) -> Result<std::unique_ptr<media::x11::Capturer>> {
            auto capturer = std::make_unique<StillCapturer>(display);
            capturer->on_capture = [this] {
                std::lock_guard lock(pointer_mutex);
                captures.push_back(clock.now());
            };
            return capturer;
        };
        w.list_displays = [this] {
            return Result<std::vector<media::DisplayInfo>>(std::vector{display});
        };
        w.make_encoder = [this](media::Codec, std::uint32_t, media::Quality, std::uint32_t,
                                std::uint32_t) -> Result<std::unique_ptr<media::VideoEncoder>> {
            return std::make_unique<FakeEncoder>(encoders);
        };
        w.pointer = [this] {
            std::lock_guard lock(pointer_mutex);
            return pointer_at;
        };
        return w;
    }
};

// Takes values from the loop, moving the manual time whenever the loop sleeps, until `done`
// says enough.
std::vector<MediaOut> take_until(Session& s, clock::testing::ManualClock& clock,
                                 const std::function<bool(const MediaOut&)>& done) {
    std::vector<MediaOut> got;
    std::atomic<bool> finished = false;
    std::thread reader([&] {
        while (auto v = s.out->pop()) {
            got.push_back(std::move(*v));
            if (done(got.back())) break;
        }
        finished = true;
    });
    while (!finished)
        if (clock.await_waiters(1, 20ms)) clock.advance(1ms);
    reader.join();
    return got;
}

bool is_stopped(const MediaOut& v) {
    return std::holds_alternative<OutStopped>(v);
}

TEST(MediaLoop, LargeDisplaysAreScaledAndThePointerFollowsThePicture) {
    FakeWorld fw;
    fw.display = {0, "Display 1", 5120, 2880, 0, 0, 1.0F, true};
    fw.pointer_at = std::pair{100, 50};
    Session s({media::Codec::jpeg, 0, media::Quality::balanced, {}, {}, {}, fw.clock.now()});
    s.manual = &fw.clock;
    s.start(fw.world());
    auto first = take_until(s, fw.clock,
                            [](const MediaOut& v) { return std::holds_alternative<OutCursor>(v); });
    ASSERT_EQ(first.size(), 4U);
    EXPECT_EQ(std::get<OutFormat>(first[1]).width, 3840U);
    EXPECT_EQ(std::get<OutFormat>(first[1]).height, 2160U);
    EXPECT_EQ(std::get<OutCursor>(first[3]), (OutCursor{75, 37, true}));
    {
        std::lock_guard lock(fw.encoders->mutex);
        EXPECT_EQ(fw.encoders->sizes,
                  (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3840, 2160}}));
    }
    // Off the display: one hidden report; then a keyframe of the still screen on request.
    {
        std::lock_guard lock(fw.pointer_mutex);
        fw.pointer_at = std::pair{6000, 50};
    }
    auto hidden = take_until(s, fw.clock, [](const MediaOut&) { return true; });
    ASSERT_EQ(hidden.size(), 1U);
    EXPECT_EQ(std::get<OutCursor>(hidden[0]), (OutCursor{0, 0, false}));
    s.commands->push(MediaKeyframe{});
    auto again = take_until(s, fw.clock, [](const MediaOut&) { return true; });
    ASSERT_EQ(again.size(), 1U);
    ASSERT_TRUE(std::holds_alternative<OutVideo>(again[0]));
    EXPECT_TRUE(std::get<OutVideo>(again[0]).keyframe);
    EXPECT_EQ(std::get<OutVideo>(again[0]).seq, 2U);
}

TEST(MediaLoop, EncoderFailuresAreSurvivedFourTimes) {
    struct Case {
        int failures;
        bool stops;
    };
    for (const Case c : {Case{4, false}, Case{5, true}}) {
        SCOPED_TRACE(c.failures);
        FakeWorld fw;
        fw.encoders->failures_left = c.failures;
        Session s({media::Codec::jpeg, 0, media::Quality::balanced, {}, {}, {}, fw.clock.now()});
        s.manual = &fw.clock;
        s.start(fw.world());
        auto got = take_until(s, fw.clock, [](const MediaOut& v) {
            return is_stopped(v) || std::holds_alternative<OutVideo>(v);
        });
        ASSERT_FALSE(got.empty());
        if (c.stops) {
            EXPECT_EQ(std::get<OutStopped>(got.back()).text, "encoder broke");
        } else {
            ASSERT_TRUE(std::holds_alternative<OutVideo>(got.back()));
            EXPECT_EQ(std::get<OutVideo>(got.back()).seq, 1U);
            EXPECT_TRUE(std::get<OutVideo>(got.back()).keyframe);
            // The display is still reported before the first picture: the session needs it to
            // replay any input at all.
            EXPECT_TRUE(std::ranges::any_of(
                got, [](const MediaOut& v) { return std::holds_alternative<OutDisplay>(v); }));
        }
    }
}

TEST(MediaLoop, OversizedFramesHalveTheBitrateDownTo300AndCapLaterRequests) {
    test::ScopedLog log;
    FakeWorld fw;
    fw.encoders->payload = 2'097'123;
    Session s({media::Codec::h264, 0, media::Quality::balanced, {}, {}, {}, fw.clock.now()});
    s.manual = &fw.clock;
    s.start(fw.world());
    auto bitrates = [&] {
        std::lock_guard lock(fw.encoders->mutex);
        return fw.encoders->bitrates;
    };
    // Each refused frame asks for a keyframe, so the still screen is encoded again and again.
    while (bitrates().size() < 6)
        if (fw.clock.await_waiters(1, 20ms)) fw.clock.advance(1ms);
    EXPECT_EQ(bitrates(), (std::vector<std::uint32_t>{3000, 1500, 750, 375, 300, 300}));
    EXPECT_EQ(log.lines_matching("WARN  Connect host: .*; bitrate lowered to 3000 kbps"), 1U)
        << log.text();
    {
        std::lock_guard lock(fw.encoders->mutex);
        fw.encoders->payload = 1000;
        fw.encoders->bitrates.clear();
    }
    s.commands->push(MediaBitrate{8000});
    while (bitrates().empty())
        if (fw.clock.await_waiters(1, 20ms)) fw.clock.advance(1ms);
    EXPECT_EQ(bitrates().front(), 300U);
}

TEST(MediaLoop, AFullWindowHoldsVideoBackWhileCommandsStillApply) {
    FakeWorld fw;
    Session s({media::Codec::jpeg, 0, media::Quality::balanced, {}, {}, {}, fw.clock.now()});
    s.manual = &fw.clock;
    s.in_flight->store(4);  // never acknowledged
    s.start(fw.world());
    std::mutex mutex;
    std::vector<MediaOut> got;
    std::thread reader([&] {
        while (auto v = s.out->pop()) {
            std::lock_guard lock(mutex);
            got.push_back(std::move(*v));
        }
    });
    ASSERT_TRUE(fw.clock.await_waiters(1, 10s));  // display 0 open, waiting on the window
    s.commands->push(MediaDisplay{3});
    for (int i = 0; i < 50; ++i) {  // 200 ms of 4 ms waits
        ASSERT_TRUE(fw.clock.await_waiters(1, 10s));
        fw.clock.advance(4ms);
    }
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(got.empty());
    }
    s.in_flight->store(0);
    for (;;) {
        {
            std::lock_guard lock(mutex);
            if (got.size() >= 4) break;
        }
        if (fw.clock.await_waiters(1, 20ms)) fw.clock.advance(1ms);
    }
    s.commands->close();
    while (!s.ended)
        if (fw.clock.await_waiters(1, 20ms)) fw.clock.advance(1s);
    reader.join();
    ASSERT_GE(got.size(), 4U);
    EXPECT_EQ(std::get<OutFormat>(got[1]).display, 3U);
    EXPECT_TRUE(std::get<OutVideo>(got[2]).keyframe);
    EXPECT_EQ(s.in_flight->load(), 1U);
}

TEST(MediaLoop, PassesArePacedByTheQualityAndAQualityCommandRebuildsTheEncoder) {
    FakeWorld fw;
    Session s({media::Codec::jpeg, 0, media::Quality::speed, {}, {}, {}, fw.clock.now()});
    s.manual = &fw.clock;
    s.start(fw.world());
    // The time moves by one frame interval whenever the loop sleeps, so each sleep ends on its
    // deadline.
    auto gaps = [&](std::size_t from, std::size_t n, clock::Mono::duration step) {
        for (;;) {
            {
                std::lock_guard lock(fw.pointer_mutex);
                if (fw.captures.size() >= from + n + 1) break;
            }
            if (fw.clock.await_waiters(1, 20ms)) fw.clock.advance(step);
        }
        std::lock_guard lock(fw.pointer_mutex);
        std::vector<std::int64_t> out;
        for (std::size_t i = from; i < from + n; ++i)
            out.push_back(std::chrono::duration_cast<std::chrono::microseconds>(fw.captures[i + 1] -
                                                                                fw.captures[i])
                              .count());
        return out;
    };
    EXPECT_EQ(gaps(2, 5, 16'666'000ns), std::vector<std::int64_t>(5, 16'666));
    auto first = take_until(s, fw.clock,
                            [](const MediaOut& v) { return std::holds_alternative<OutCursor>(v); });
    ASSERT_EQ(first.size(), 4U);
    s.commands->push(MediaQuality{media::Quality::balanced});
    std::size_t seen = 0;
    {
        std::lock_guard lock(fw.pointer_mutex);
        seen = fw.captures.size();
    }
    EXPECT_EQ(gaps(seen + 1, 5, 33'333'000ns), std::vector<std::int64_t>(5, 33'333));
    // Even the same quality again gives a new encoder, a new format and a keyframe.
    s.commands->push(MediaQuality{media::Quality::balanced});
    auto rebuilt = take_until(
        s, fw.clock, [](const MediaOut& v) { return std::holds_alternative<OutVideo>(v); });
    ASSERT_GE(rebuilt.size(), 2U);
    EXPECT_TRUE(std::holds_alternative<OutFormat>(rebuilt[rebuilt.size() - 2]));
    EXPECT_TRUE(std::get<OutVideo>(rebuilt.back()).keyframe);
}

}  // namespace
}  // namespace klv::remote_connect::host
