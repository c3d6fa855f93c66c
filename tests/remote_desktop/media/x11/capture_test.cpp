// Display listing and screen capture against private Xvfb servers.
#include "remote_desktop/media/x11/capture.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "remote_desktop/media/x11/x11_peer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace klv::remote_connect::media::x11 {
namespace {

DisplayInfo monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t w,
                    std::uint32_t h, bool primary = false) {
    DisplayInfo d;
    d.name = std::move(name);
    d.x = x;
    d.y = y;
    d.width = w;
    d.height = h;
    d.primary = primary;
    return d;
}

TEST(X11Displays, MonitorsAreSortedNumberedAndNamed) {
    struct Case {
        const char* what;
        std::vector<DisplayInfo> monitors;
        std::vector<std::string> names;  // in the resulting order
        std::vector<std::int32_t> xs;
        std::size_t primary;
    };
    const Case cases[] = {
        {"two, neither primary",
         {monitor("right", 1920, 0, 1920, 1080), monitor("left", 0, 0, 1920, 1080)},
         {"Display 1 (left)", "Display 2 (right)"},
         {0, 1920},
         0},
        {"a primary at 1920",
         {monitor("a", 0, 0, 1920, 1080), monitor("b", 1920, 0, 1920, 1080, true)},
         {"Display 1 (b)", "Display 2 (a)"},
         {1920, 0},
         0},
        {"same x, by y",
         {monitor("low", 0, 1080, 800, 600), monitor("high", 0, 0, 800, 600)},
         {"Display 1 (high)", "Display 2 (low)"},
         {0, 0},
         0},
        {"no name, a zero-sized one",
         {monitor("", 0, 0, 0, 0), monitor("", 100, 0, 640, 480)},
         {"Display 1"},
         {100},
         0},
        {"negative x first",
         {monitor("", 0, 0, 10, 10), monitor("x", -1920, 0, 10, 10)},
         {"Display 1 (x)", "Display 2"},
         {-1920, 0},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto list = arrange_displays(c.monitors);
        ASSERT_EQ(list.size(), c.names.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].index, i);
            EXPECT_EQ(list[i].name, c.names[i]);
            EXPECT_EQ(list[i].x, c.xs[i]);
            EXPECT_EQ(list[i].primary, i == c.primary);
            EXPECT_EQ(list[i].scale, 1.0F);
        }
    }
}

TEST(X11Displays, VisualsACaptureCanRead) {
    struct Case {
        unsigned depth;
        std::optional<unsigned> bpp;
        bool lsb;
        const char* error;
    };
    const Case cases[] = {
        {24, 32, true, nullptr},
        {32, 32, true, nullptr},
        {16, 16, true,
         "unsupported X visual (depth 16, 16 bpp, LSBFirst); need 24/32-bit little-endian"},
        {24, 24, true,
         "unsupported X visual (depth 24, 24 bpp, LSBFirst); need 24/32-bit little-endian"},
        {32, 32, false,
         "unsupported X visual (depth 32, 32 bpp, MSBFirst); need 24/32-bit little-endian"},
        {30, std::nullopt, true,
         "unsupported X visual (depth 30, no pixmap format, LSBFirst); need 24/32-bit "
         "little-endian"},
    };
    for (const auto& c : cases) {
        auto s = check_visual(c.depth, c.bpp, c.lsb);
        if (!c.error) {
            EXPECT_TRUE(s) << c.depth;
            continue;
        }
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.error);
    }
}

TEST(X11Displays, TheServersOwnList) {
    {
        test::Xvfb x("1920x1080x24");
        auto list = list_displays();
        ASSERT_TRUE(list) << list.error().display();
        ASSERT_EQ(list->size(), 1U);
        EXPECT_EQ(list->front().name, "Display 1 (screen)");  // Xvfb's one RandR monitor
        EXPECT_EQ(list->front().width, 1920U);
        EXPECT_TRUE(list->front().primary);
    }
    {
        test::Xvfb x("800x600x24", {"-extension", "RANDR"});
        auto list = list_displays();
        ASSERT_TRUE(list) << list.error().display();
        ASSERT_EQ(list->size(), 1U);
        EXPECT_EQ(list->front(), (DisplayInfo{0, "Display 1", 800, 600, 0, 0, 1.0F, true}));
    }
}

void xrandr(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/xrandr");
    auto r = test::run_process(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// Monitors set with xrandr on a fresh server each: the output "screen" goes into one of them
// (replacing the server's automatic monitor), the others have none.
TEST(X11Displays, MonitorsOfARealServer) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> commands;
        std::vector<std::string> names;
        std::vector<std::int32_t> xs, ys;
    };
    const Case cases[] = {
        {"neither primary, a 0 x 0 one",
         {{"--setmonitor", "right", "1920/508x1080/286+1920+0", "none"},
          {"--setmonitor", "left", "1920/508x1080/286+0+0", "screen"},
          {"--setmonitor", "empty", "0/0x0/0+0+0", "none"}},
         {"Display 1 (left)", "Display 2 (right)"},
         {0, 1920},
         {0, 0}},
        {"a primary at 1920",
         {{"--setmonitor", "left", "1920/508x1080/286+0+0", "none"},
          {"--setmonitor", "*right", "1920/508x1080/286+1920+0", "screen"}},  // * primary
         {"Display 1 (right)", "Display 2 (left)"},
         {1920, 0},
         {0, 0}},
        {"the same x, by y",
         {{"--setmonitor", "low", "1920/508x540/143+0+540", "screen"},
          {"--setmonitor", "high", "1920/508x540/143+0+0", "none"}},
         {"Display 1 (high)", "Display 2 (low)"},
         {0, 0},
         {0, 540}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::Xvfb x("3840x1080x24");
        for (const auto& command : c.commands)
            xrandr(command);
        auto list = list_displays();
        ASSERT_TRUE(list) << list.error().display();
        ASSERT_EQ(list->size(), c.names.size());
        for (std::size_t i = 0; i < list->size(); ++i) {
            EXPECT_EQ(list->at(i).index, i);
            EXPECT_EQ(list->at(i).name, c.names[i]);
            EXPECT_EQ(list->at(i).x, c.xs[i]);
            EXPECT_EQ(list->at(i).y, c.ys[i]);
            EXPECT_EQ(list->at(i).primary, i == 0);
        }
        // A capturer of the last display reads its own rectangle.
        const auto& last = list->back();
        test::XPeer peer;
        peer.fill_root(static_cast<std::int16_t>(last.x), static_cast<std::int16_t>(last.y), 1, 1,
                       0x0000ff);
        auto cap = X11Capturer::open(last.index);
        ASSERT_TRUE(cap) << cap.error().display();
        auto f = (*cap)->capture(std::chrono::milliseconds(100));
        ASSERT_TRUE(f && *f);
        EXPECT_EQ((*f)->width, last.width);
        EXPECT_EQ((*f)->height, last.height);
        EXPECT_EQ((*f)->row(0)[0], 0xff);
    }
}

TEST(X11Capture, RefusalsBeforeAndAfterConnecting) {
    {
        test::ScopedEnv env;
        env.set("XDG_SESSION_TYPE", "wayland").set("DISPLAY", ":31999");
        auto c = X11Capturer::open(0);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().display(),
                  "screen sharing needs an X11 session (Wayland is not supported yet)");
    }
    {
        test::ScopedEnv env;
        env.set("XDG_SESSION_TYPE", std::nullopt)
            .set("WAYLAND_DISPLAY", std::nullopt)
            .set("DISPLAY", ":31999");
        auto c = X11Capturer::open(0);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "connect to the X server ($DISPLAY)");
        EXPECT_GE(c.error().chain().size(), 2U);
    }
    {
        test::Xvfb x("640x480x16");
        auto c = X11Capturer::open(0);
        ASSERT_FALSE(c);
        EXPECT_EQ(
            c.error().message(),
            "unsupported X visual (depth 16, 16 bpp, LSBFirst); need 24/32-bit little-endian");
    }
    {
        test::Xvfb x("640x480x24");
        auto c = X11Capturer::open(3);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "display 3 does not exist");
    }
}

// Segments of this process in the kernel's list.
int own_segments() {
    std::ifstream in("/proc/sysvipc/shm");
    std::string line;
    std::getline(in, line);  // header
    int n = 0;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, id, perms, size, cpid;
        fields >> key >> id >> perms >> size >> cpid;
        if (cpid == std::to_string(::getpid())) ++n;
    }
    return n;
}

TEST(X11Capture, BackendsAndTheSegmentsTheyLeave) {
    {
        test::Xvfb x("1024x768x24");
        const int before = own_segments();
        {
            auto c = X11Capturer::open(0);
            ASSERT_TRUE(c) << c.error().display();
            EXPECT_EQ((*c)->backend(), "x11-shm");
            EXPECT_EQ(own_segments(), before + 1);
            auto f = (*c)->capture(std::chrono::milliseconds(200));
            ASSERT_TRUE(f) << f.error().display();
            ASSERT_NE(*f, nullptr);
        }
        // Gone once the server has handled the detach too.
        EXPECT_TRUE(test::eventually([&] { return own_segments() == before; }));
    }
    {
        test::Xvfb x("1024x768x24", {"-extension", "MIT-SHM"});
        auto c = X11Capturer::open(0);
        ASSERT_TRUE(c) << c.error().display();
        EXPECT_EQ((*c)->backend(), "x11");
        auto f = (*c)->capture(std::chrono::milliseconds(200));
        ASSERT_TRUE(f && *f);
    }
    {
        test::Xvfb x("1024x768x24", {"-listen", "tcp"});
        test::ScopedEnv env;
        env.set("DISPLAY", "127.0.0.1" + x.name());
        const int before = own_segments();
        auto c = X11Capturer::open(0);
        ASSERT_TRUE(c) << c.error().display();
        EXPECT_EQ((*c)->backend(), "x11");
        EXPECT_EQ(own_segments(), before);
    }
}

TEST(X11Capture, ChangedFramesAndAStillScreen) {
    test::Xvfb x("1920x1080x24");
    auto r = test::run_process({"/usr/bin/xsetroot", "-solid", "#123456"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto opened = X11Capturer::open(0);
    ASSERT_TRUE(opened) << opened.error().display();
    auto& c = **opened;
    EXPECT_EQ(c.last_frame(), nullptr);
    auto first = c.capture(std::chrono::milliseconds(1));
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_NE(*first, nullptr);
    const Frame& f = **first;
    ASSERT_EQ(f.width, 1920U);
    ASSERT_EQ(f.height, 1080U);
    EXPECT_EQ(f.stride, 1920U * 4);
    for (std::uint32_t y : {0U, 539U, 1079U}) {
        EXPECT_EQ(f.row(y)[0], 0x56);
        EXPECT_EQ(f.row(y)[1], 0x34);
        EXPECT_EQ(f.row(y)[2], 0x12);
    }
    EXPECT_EQ(c.last_frame(), *first);

    auto still = c.capture(std::chrono::milliseconds(50));
    ASSERT_TRUE(still) << still.error().display();
    EXPECT_EQ(*still, nullptr);

    // One pixel row at the very bottom.
    test::XPeer peer;
    peer.fill_root(0, 1079, 1920, 1, 0x00ff00);
    const Frame* changed = nullptr;
    ASSERT_TRUE(test::eventually([&] {
        auto got = c.capture(std::chrono::milliseconds(100));
        if (!got) return true;
        changed = *got;
        return changed != nullptr;
    }));
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->row(1079)[1], 0xff);
    EXPECT_EQ(changed->row(1079)[0], 0x00);
    EXPECT_EQ(changed->row(1078)[0], 0x56);
}

TEST(X11Capture, ThePacerPollsFastThenSlowly) {
    clock::testing::ManualClock clock;
    PollPacer pacer(clock);
    EXPECT_FALSE(pacer.next());
    pacer.grabbed(true);
    EXPECT_EQ(*pacer.next() - clock.now(), std::chrono::milliseconds(16));
    clock.advance(std::chrono::milliseconds(999));
    pacer.grabbed(false);
    EXPECT_EQ(*pacer.next() - clock.now(), std::chrono::milliseconds(16));
    clock.advance(std::chrono::milliseconds(1));
    pacer.grabbed(false);
    EXPECT_EQ(*pacer.next() - clock.now(), std::chrono::milliseconds(100));
    pacer.grabbed(true);
    EXPECT_EQ(*pacer.next() - clock.now(), std::chrono::milliseconds(16));
}

// The capture's sleeps run on the clock it is given: on a still screen a 50 ms wait parks there
// until the clock is moved past the deadline.
TEST(X11Capture, ItsWaitsRunOnItsClock) {
    test::Xvfb x("320x240x24");
    clock::testing::ManualClock clock;
    auto opened = X11Capturer::open(0, clock);
    ASSERT_TRUE(opened) << opened.error().display();
    auto& c = **opened;
    ASSERT_TRUE(c.capture(std::chrono::milliseconds(50)));  // at once, no sleep
    std::optional<Result<const Frame*>> second;
    std::thread t([&] { second = c.capture(std::chrono::milliseconds(50)); });
    for (int i = 0; i < 4; ++i) {  // 16, 32, 48, then the deadline at 50
        ASSERT_TRUE(clock.await_waiters(1));
        clock.advance(std::chrono::milliseconds(16));
    }
    t.join();
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(**second, nullptr);
}

}  // namespace
}  // namespace klv::remote_connect::media::x11
