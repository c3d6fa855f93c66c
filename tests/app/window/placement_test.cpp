// Window labels, the bounds argument and the placement of detached windows, as plain values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/window/workspace_windows.hpp"

namespace klv::workspace_windows {
namespace {

using nlohmann::json;

TEST(DetachedLabels, FollowTheLabelRule) {
    const std::string longest = "detached-" + std::string(48, 'a');
    struct Case {
        std::string label;
        bool ok;
    };
    for (const auto& c : std::vector<Case>{{"detached-a", true},
                                           {"detached-0-tab-9", true},
                                           {longest, true},
                                           {longest + "a", false},
                                           {"detached-", false},
                                           {"detached-Abc", false},
                                           {"detached-a_b", false},
                                           {"detached-a b", false},
                                           {"detached-\xc3\xa9", false},
                                           {"main", false},
                                           {"Detached-a", false},
                                           {"xdetached-a", false}}) {
        EXPECT_EQ(is_detached_label(c.label), c.ok) << c.label;
    }
}

TEST(DetachedInbox, KeepsOrderPerWindowAndForgets) {
    Inbox inbox;
    inbox.append("detached-a", "1");
    inbox.append("detached-b", "x");
    inbox.append("detached-a", "2");
    EXPECT_EQ(inbox.take("detached-a"), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(inbox.take("detached-a"), std::vector<std::string>{});
    inbox.forget("detached-b");
    EXPECT_EQ(inbox.waiting("detached-b"), 0u);
    EXPECT_EQ(inbox.take("detached-b"), std::vector<std::string>{});
}

TEST(WindowBoundsArgument, ObjectOrArrayOfFourNumbers) {
    struct Case {
        json value;
        std::optional<WindowBounds> bounds;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{{"x", 1}, {"y", 2.5}, {"width", 800}, {"height", 600}, {"extra", true}},
         WindowBounds{1, 2.5, 800, 600},
         ""},
        {json::array({10, 20, 700, 500}), WindowBounds{10, 20, 700, 500}, ""},
        {{{"x", 1}, {"y", 2}, {"width", 800}}, std::nullopt, "missing field `height`"},
        {{{"y", 2}, {"width", 800}, {"height", 1}}, std::nullopt, "missing field `x`"},
        {json::array({1, 2, 3}), std::nullopt,
         "invalid length 3, expected struct WindowBounds with 4 elements"},
        {json("big"), std::nullopt, "invalid type: string \"big\", expected struct WindowBounds"},
        {{{"x", "1"}, {"y", 2}, {"width", 800}, {"height", 1}},
         std::nullopt,
         "invalid type: string \"1\", expected f64"},
    };
    for (const auto& c : cases) {
        auto got = decode_bounds(c.value);
        if (c.bounds) {
            ASSERT_TRUE(got) << c.value << ": " << got.error();
            EXPECT_EQ(got->x, c.bounds->x);
            EXPECT_EQ(got->y, c.bounds->y);
            EXPECT_EQ(got->width, c.bounds->width);
            EXPECT_EQ(got->height, c.bounds->height);
        } else {
            ASSERT_FALSE(got) << c.value;
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

TEST(DetachedPlacement, SizeIsClampedAndPositionNeedsAMonitor) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<shell::Monitor> monitors(2);
    monitors[0].geometry = {0, 0, 1400, 900};
    monitors[1].geometry = {1400, 0, 1000, 800};
    monitors[1].primary = true;
    struct Case {
        const char* name;
        std::optional<WindowBounds> bounds;
        int width, height;
        std::optional<int> x, y;
    };
    // Centred on the primary (second) monitor.
    auto cx = [](int w) { return 1400 + (1000 - w) / 2; };
    auto cy = [](int h) { return (800 - h) / 2; };
    const std::vector<Case> cases = {
        {"none", std::nullopt, 1000, 700, cx(1000), cy(700)},
        {"clamped", WindowBounds{10, 10, 100, 20000}, 640, 10000, 10, 10},
        {"too big both", WindowBounds{10, 10, 20000, 1}, 10000, 400, 10, 10},
        {"not finite sizes", WindowBounds{10, 10, nan, inf}, 1000, 700, 10, 10},
        {"probe on second monitor", WindowBounds{1500, 100, 800, 600}, 800, 600, 1500, 100},
        {"probe on the far edge", WindowBounds{2360, 790, 800, 600}, 800, 600, 2360, 790},
        {"probe just off", WindowBounds{2361, 790, 800, 600}, 800, 600, cx(800), cy(600)},
        {"negative point whose probe is on", WindowBounds{-40, -10, 800, 600}, 800, 600, -40, -10},
        {"off every monitor", WindowBounds{5000, 5000, 800, 600}, 800, 600, cx(800), cy(600)},
        {"position not finite", WindowBounds{nan, 10, 800, 600}, 800, 600, cx(800), cy(600)},
    };
    for (const auto& c : cases) {
        auto o = placement(c.bounds, monitors);
        EXPECT_EQ(o.width, c.width) << c.name;
        EXPECT_EQ(o.height, c.height) << c.name;
        EXPECT_EQ(o.x, c.x) << c.name;
        EXPECT_EQ(o.y, c.y) << c.name;
    }
    // Without a monitor list nothing can be tested: the window manager places it.
    auto o = placement(WindowBounds{10, 10, 800, 600}, {});
    EXPECT_FALSE(o.x.has_value());
    EXPECT_EQ(o.width, 800);
}

}  // namespace
}  // namespace klv::workspace_windows
