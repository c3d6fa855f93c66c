// The operator's attention: the title rule, the notification's body and who gets a notification,
// through a window that records what it was asked.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/control/ai_world.hpp"
#include "ai/control/attention.hpp"

namespace klv::test::ai {
namespace {

using namespace ai_control::attention;
using ai_control::approval::ApprovalRequest;

TEST(AiControlAttention, TitleAndBodyTexts) {
    EXPECT_EQ(window_title("Kelvantrim", 0), "Kelvantrim");
    EXPECT_EQ(window_title("Kelvantrim", 2), "(2) Kelvantrim");
    struct Left {
        std::int64_t ms;
        const char* text;
    };
    for (const auto& c : std::vector<Left>{
             {50000, "0:50"}, {61200, "1:02"}, {0, "0:00"}, {-5000, "0:00"}, {1, "0:01"}})
        EXPECT_EQ(time_left(1'000'000 + c.ms, 1'000'000), c.text) << c.ms;

    struct Body {
        std::optional<std::string> name, id, environment;
        std::string text;
    };
    for (const auto& c :
         std::vector<Body>{{"web01", "id-1", "production", "web01 (production) \u00b7 0:50"},
                           {"web01", std::nullopt, std::nullopt, "web01 \u00b7 0:50"},
                           {std::nullopt, "id-1", "", "id-1 \u00b7 0:50"},
                           {"", std::nullopt, "staging", "(staging) \u00b7 0:50"},
                           {std::nullopt, std::nullopt, std::nullopt, "0:50"}}) {
        ApprovalRequest r;
        r.server_name = c.name;
        r.server_id = c.id;
        r.environment = c.environment;
        r.expires_at_ms = 50000;
        EXPECT_EQ(notification_body(r, 0), c.text);
    }
}

struct FakeWindow : Window {
    bool is_focused = false, is_visible = true;
    std::vector<std::string> titles, notices;
    int flagged = 0, cleared = 0;
    void set_title(const std::string& t) override { titles.push_back(t); }
    void request_attention() override { ++flagged; }
    void clear_attention() override { ++cleared; }
    bool focused() override { return is_focused; }
    bool visible() override { return is_visible; }
    void notify(std::string_view title, std::string_view body) override {
        notices.push_back(std::string(title) + " | " + std::string(body));
    }
};

class Attention : public ControlTest {};

TEST_F(Attention, WhoIsToldOfANewRequest) {
    make();
    std::optional<ai_control::approval::Decision> decision;
    std::thread asking([&] {
        decision = control->approvals().ask(
            {}, {.title = "Read", .server_name = "web01", .environment = "production"});
    });
    ASSERT_TRUE(eventually([&] { return control->approvals().count() == 1; }));
    const ApprovalRequest request = control->approvals().pending().at(0);

    struct Case {
        const char* name;
        bool focused, visible;
        std::optional<bool> setting;
        bool notified;
    };
    for (const auto& c :
         std::vector<Case>{{"focused", true, true, true, false},
                           {"hidden, setting off", false, false, false, true},
                           {"behind, setting on", false, true, true, true},
                           {"behind, setting off", false, true, false, false},
                           {"behind, unreadable", false, true, std::nullopt, true}}) {
        auto window = std::make_shared<FakeWindow>();
        window->is_focused = c.focused;
        window->is_visible = c.visible;
        int tray = 0;
        attend({.main_window = [&] { return window; },
                .base_title = "",
                .control = [&] { return control; },
                .notifications_enabled = [&] { return c.setting; },
                .tray_refresh = [&] { ++tray; },
                .blocking = {},
                .now_ms = [&] { return request.expires_at_ms - 50000; }},
               &request);
        EXPECT_EQ(window->titles, std::vector<std::string>{"(1) Kelvantrim"}) << c.name;
        EXPECT_EQ(window->flagged, 1) << c.name;
        EXPECT_EQ(tray, 1) << c.name;
        EXPECT_EQ(window->notices.size(), c.notified ? 1u : 0u) << c.name;
        if (c.notified) {
            EXPECT_EQ(window->notices[0], "Kelvantrim AI Control | web01 (production) \u00b7 0:50");
        }
    }

    // Answered before the blocking step: neither flag nor notification; then the title clears.
    auto window = std::make_shared<FakeWindow>();
    std::function<void()> later;
    Environment env{.main_window = [&] { return window; },
                    .base_title = "Kelvantrim",
                    .control = [&] { return control; },
                    .notifications_enabled = [] { return std::optional<bool>(true); },
                    .tray_refresh = {},
                    .blocking = [&](std::function<void()> work) { later = std::move(work); },
                    .now_ms = [] { return std::int64_t{0}; }};
    window->is_focused = false;
    window->is_visible = false;
    attend(env, &request);
    ASSERT_TRUE(control->approvals().answer(request.id, {.approved = false}));
    asking.join();
    later();
    EXPECT_EQ(window->flagged, 0);
    EXPECT_TRUE(window->notices.empty());
    attend(env, nullptr);
    EXPECT_EQ(window->titles.back(), "Kelvantrim");
    EXPECT_EQ(window->cleared, 1);

    // No main window: nothing, not even the tray.
    int tray = 0;
    attend(
        {.main_window = [] { return std::shared_ptr<Window>(); }, .tray_refresh = [&] { ++tray; }},
        &request);
    EXPECT_EQ(tray, 0);
}

}  // namespace
}  // namespace klv::test::ai
