// Input injection through XTEST, seen by a real window of the test on a private Xvfb.
#include "remote_desktop/media/x11/input.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "remote_desktop/media/x11/x11_peer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace klv::remote_connect::media::x11 {
namespace {

using test::XEvent;
constexpr int kPress = 2, kRelease = 3, kButtonDown = 4, kButtonUp = 5;

std::vector<XEvent> clicks(int button, int n) {
    std::vector<XEvent> out;
    for (int i = 0; i < n; ++i) {
        out.push_back({kButtonDown, button});
        out.push_back({kButtonUp, button});
    }
    return out;
}

struct Injection : ::testing::Test {
    void start(const std::string& screen = "1920x1080x24") {
        xvfb = std::make_unique<test::Xvfb>(screen);
        peer = std::make_unique<test::XPeer>();
        peer->open_recorder();
        auto made = X11Injector::make();
        ASSERT_TRUE(made) << made.error().display();
        injector = std::move(*made);
    }
    void inject(const InputEvent& e) {
        auto s = injector->inject(display, e);
        ASSERT_TRUE(s) << s.error().display();
    }
    // KeyA down and up, after which nothing else may have come.
    void marker() {
        inject(Key{"KeyA", true});
        inject(Key{"KeyA", false});
    }

    std::unique_ptr<test::Xvfb> xvfb;
    std::unique_ptr<test::XPeer> peer;
    std::unique_ptr<X11Injector> injector;
    DisplayInfo display{0, "Display 1", 1920, 1080, 0, 0, 1.0F, true};
};

TEST(X11Keys, TheKeyTable) {
    EXPECT_EQ(kKeyTable.size(), 149U);
    EXPECT_EQ(keycode_for("KeyA"), 38);
    EXPECT_EQ(keycode_for("ShiftLeft"), 50);
    EXPECT_EQ(keycode_for("WakeUp"), 151);
    EXPECT_EQ(keycode_for("Fn"), std::nullopt);           // 464 + 8 is past 255
    EXPECT_EQ(keycode_for("NumpadClear"), std::nullopt);  // no event code
    EXPECT_EQ(keycode_for("keya"), std::nullopt);
    EXPECT_EQ(keycode_for("Unknown"), std::nullopt);
    EXPECT_EQ(button_number(MouseButton::back), 8);
    EXPECT_EQ(button_number(MouseButton::forward), 9);
}

TEST_F(Injection, PointerMovesAreClampedIntoTheDisplay) {
    start("3840x1080x24");
    display = {1, "Display 2", 1920, 1080, 1920, 0, 1.0F, false};
    // The injector does not wait for the server, so the test waits to see the pointer there.
    auto pointer_at = [&](std::pair<int, int> want) {
        return test::eventually([&] { return peer->pointer() == want; });
    };
    inject(MouseMove{-5, 99999});
    EXPECT_TRUE(pointer_at({1920, 1079})) << peer->pointer().first << "," << peer->pointer().second;
    inject(MouseMove{100, 50});
    EXPECT_TRUE(pointer_at({2020, 50}));
    // A back button: moved first, then pressed, and let go by release_all.
    inject(MouseButtonEvent{MouseButton::back, true, 7, 9});
    EXPECT_TRUE(pointer_at({1927, 9}));
    EXPECT_EQ(peer->take(1), (std::vector<XEvent>{{kButtonDown, 8}}));
    inject(ReleaseAll{});
    EXPECT_EQ(peer->take(1), (std::vector<XEvent>{{kButtonUp, 8}}));
    EXPECT_TRUE(injector->testing_state().buttons.empty());
}

TEST_F(Injection, WheelAmountsBecomeClicks) {
    start();
    struct Step {
        std::int32_t dx, dy;
        std::vector<XEvent> events;
        std::int32_t rest_x, rest_y;
    };
    std::vector<XEvent> mixed = clicks(5, 1);
    for (auto e : clicks(7, 1))
        mixed.push_back(e);
    const Step steps[] = {
        {0, 60, {}, 0, 60},
        {0, 60, clicks(4, 1), 0, 0},
        {0, -360, clicks(5, 3), 0, 0},
        {0, 120000, clicks(4, 50), 0, 0},
        {130, -130, mixed, 10, -10},
        {-10, 10, {}, 0, 0},
        {-250, 0, clicks(6, 2), -10, 0},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::to_string(s.dx) + "," + std::to_string(s.dy));
        inject(Wheel{s.dx, s.dy});
        marker();
        auto got = peer->take_until_marker();
        got.resize(got.size() - 2);
        EXPECT_EQ(got, s.events);
        EXPECT_EQ(injector->testing_state().wheel_rest_x, s.rest_x);
        EXPECT_EQ(injector->testing_state().wheel_rest_y, s.rest_y);
    }
    // Amounts at the 32-bit limit, again and again: 50 clicks each time, the rest kept small.
    for (int i = 0; i < 3; ++i) {
        inject(Wheel{INT32_MIN, INT32_MAX});
        marker();
        auto got = peer->take_until_marker();
        EXPECT_EQ(got.size(), 2U * 100 + 2);
        EXPECT_LT(std::abs(injector->testing_state().wheel_rest_y), 120);
        EXPECT_LT(std::abs(injector->testing_state().wheel_rest_x), 120);
    }
}

TEST_F(Injection, KeysByTheirCodeNames) {
    start();
    for (const char* ignored : {"Fn", "NumpadClear", "keya", "NoSuchKey"}) {
        inject(Key{ignored, true});
        inject(Key{ignored, false});
    }
    marker();
    EXPECT_EQ(peer->take_until_marker(), (std::vector<XEvent>{{kPress, 38}, {kRelease, 38}}));

    // Held keys and buttons are let go by release_all, and by the injector's end.
    inject(Key{"KeyA", true});
    inject(Key{"ShiftLeft", true});
    inject(MouseButtonEvent{MouseButton::left, true, 10, 10});
    EXPECT_EQ(peer->take(3).size(), 3U);
    inject(ReleaseAll{});
    auto released = peer->take(3);
    std::sort(released.begin(), released.end(), [](auto a, auto b) {
        return std::pair(a.type, a.detail) < std::pair(b.type, b.detail);
    });
    EXPECT_EQ(released, (std::vector<XEvent>{{kRelease, 38}, {kRelease, 50}, {kButtonUp, 1}}));
    EXPECT_TRUE(injector->testing_state().keys.empty());
    EXPECT_TRUE(injector->testing_state().buttons.empty());

    inject(Key{"Enter", true});
    EXPECT_EQ(peer->take(1), (std::vector<XEvent>{{kPress, 36}}));
    injector.reset();
    EXPECT_EQ(peer->take(1), (std::vector<XEvent>{{kRelease, 36}}));
}

TEST_F(Injection, TextIsTypedOnASpareKeycode) {
    start();
    inject(Text{"\xc3\xa9\xe2\x82\xac"});  // é (Latin-1) and € (Unicode keysym)
    const auto state = injector->testing_state();
    ASSERT_TRUE(state.spare);
    const int spare = *state.spare;
    EXPECT_EQ(peer->take(4),
              (std::vector<XEvent>{
                  {kPress, spare}, {kRelease, spare}, {kPress, spare}, {kRelease, spare}}));
    // The row keeps the last symbol until release_all. (The server keeps a row whose columns
    // are all alike as one level, so the core map shows it in the first column.)
    EXPECT_EQ(peer->keymap_row(static_cast<std::uint8_t>(spare)).front(), 0x010020ACU);
    inject(Text{"\n"});
    EXPECT_EQ(peer->keymap_row(static_cast<std::uint8_t>(spare)).front(),
              0x0100000AU);  // not Return
    inject(Text{"a"});
    EXPECT_EQ(peer->keymap_row(static_cast<std::uint8_t>(spare)).front(), 0x61U);
    inject(ReleaseAll{});
    EXPECT_TRUE(test::eventually([&] {
        auto row = peer->keymap_row(static_cast<std::uint8_t>(spare));
        return !row.empty() && std::all_of(row.begin(), row.end(), [](auto s) { return s == 0; });
    }));
    inject(Text{""});
    EXPECT_EQ(injector->testing_state().spare, spare);
}

TEST_F(Injection, AFullKeyboardMapStillTakesKeys) {
    start();
    // Every keycode gets a symbol.
    test::TempDir dir;
    std::string script;
    for (int k = 8; k <= 255; ++k)
        script += "keycode " + std::to_string(k) + " = a\n";
    test::write_file(dir / "full.xmodmap", script);
    auto r = test::run_process({"/usr/bin/xmodmap", (dir / "full.xmodmap").string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto pke = test::run_process({"/usr/bin/xmodmap", "-pke"});
    EXPECT_EQ(pke.out.find(" = \n"), std::string::npos);  // no empty row left
    auto typed = injector->inject(display, Text{"x"});
    ASSERT_FALSE(typed);
    EXPECT_EQ(typed.error().message(), "no free keycode to type text with");
    marker();
    EXPECT_EQ(peer->take_until_marker(), (std::vector<XEvent>{{kPress, 38}, {kRelease, 38}}));
}

TEST(X11Injector, NeedsXtest) {
    test::Xvfb x("640x480x24", {"-extension", "XTEST"});
    auto made = X11Injector::make();
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "the X server lacks the XTEST extension");
}

}  // namespace
}  // namespace klv::remote_connect::media::x11
