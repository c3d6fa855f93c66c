#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/window_policy/window_policy.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

namespace wp = klv::window_policy;

// A window that remembers what it was set to and can be told to refuse.
class FakeWindow : public wp::ProtectableWindow {
  public:
    explicit FakeWindow(std::string label, std::optional<std::string> refusal = std::nullopt)
        : label_(std::move(label)), refusal_(std::move(refusal)) {}
    std::string label() const override { return label_; }
    Status set_content_protected(bool on) override {
        calls.push_back(on);
        if (refusal_) return fail(*refusal_);
        return {};
    }
    std::vector<bool> calls;

  private:
    std::string label_;
    std::optional<std::string> refusal_;
};

class Windows : public wp::WindowSet {
  public:
    std::vector<std::shared_ptr<wp::ProtectableWindow>> windows() override {
        return {open.begin(), open.end()};
    }
    std::vector<std::shared_ptr<FakeWindow>> open;
};

// The log of this process, in a temporary data folder.
class WindowPolicy : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", dir.path().string())
            .set("XDG_DATA_HOME", (dir / "data").string())
            .set("XDG_STATE_HOME", (dir / "state").string());
        startup_report::init();
        auto connection = database::open(dir / "db");
        ASSERT_TRUE(connection.has_value()) << connection.error().display();
        state = std::make_shared<AppState>(std::move(*connection), true);
    }
    void TearDown() override { startup_report::testing::close_log(); }

    std::string log() {
        auto path = startup_report::log_path();
        return path ? read_file(*path) : std::string();
    }
    wp::PolicyRule rule(bool required) {
        return [this, required](database::Connection& c) {
            evaluated_with_db = c.is_open();
            return required;
        };
    }

    TempDir dir;
    ScopedEnv env;
    std::shared_ptr<AppState> state;
    dispatch::StateRegistry registry;
    wp::ProtectionState protection;
    bool evaluated_with_db = false;
};

TEST_F(WindowPolicy, AppliesTheRuleToEveryWindowInBothDirections) {
    registry.manage(state);
    Windows windows;
    windows.open = {std::make_shared<FakeWindow>("main"), std::make_shared<FakeWindow>("ws-1")};
    wp::apply_window_policy(registry, windows, rule(true), protection);
    EXPECT_TRUE(evaluated_with_db);
    EXPECT_TRUE(protection.enabled());
    wp::apply_window_policy(registry, windows, rule(false), protection);
    EXPECT_FALSE(protection.enabled());
    for (const auto& w : windows.open)
        EXPECT_EQ(w->calls, (std::vector<bool>{true, false}));
}

TEST_F(WindowPolicy, WithoutAppStateNothingChanges) {
    Windows windows;
    windows.open = {std::make_shared<FakeWindow>("main")};
    protection.store(true);
    wp::apply_window_policy(registry, windows, rule(false), protection);
    EXPECT_TRUE(protection.enabled());
    EXPECT_FALSE(evaluated_with_db);
    EXPECT_TRUE(windows.open[0]->calls.empty());
}

TEST_F(WindowPolicy, OneFailingWindowIsLoggedAndTheOthersAreStillSet) {
    registry.manage(state);
    Windows windows;
    windows.open = {std::make_shared<FakeWindow>("ws-2", "window gone"),
                    std::make_shared<FakeWindow>("main")};
    wp::apply_window_policy(registry, windows, rule(true), protection);
    EXPECT_EQ(windows.open[1]->calls, std::vector<bool>{true});
    const auto text = log();
    EXPECT_NE(text.find("could not set screen-capture protection to true on window 'ws-2': "
                        "window gone"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("window 'main'"), std::string::npos);
}

TEST_F(WindowPolicy, NewWindowsGetTheCurrentFlagThroughThePlugin) {
    auto plugin = wp::plugin_for(protection);
    EXPECT_EQ(plugin.name, "window-policy");
    FakeWindow early("main");
    plugin.on_window_ready(early);  // before any evaluation: off
    EXPECT_EQ(early.calls, std::vector<bool>{false});

    registry.manage(state);
    Windows none;
    wp::apply_window_policy(registry, none, rule(true), protection);
    FakeWindow detached("workspace-7");
    plugin.on_window_ready(detached);
    EXPECT_EQ(detached.calls, std::vector<bool>{true});
}

// A window that becomes ready while the open ones are updated already sees the new flag.
TEST_F(WindowPolicy, AWindowReadyDuringTheUpdateGetsTheNewFlag) {
    registry.manage(state);
    auto plugin = wp::plugin_for(protection);
    class OpeningWindows : public wp::WindowSet {
      public:
        explicit OpeningWindows(wp::Plugin& p) : plugin(p) {}
        std::vector<std::shared_ptr<wp::ProtectableWindow>> windows() override {
            plugin.on_window_ready(opened);
            return {};
        }
        wp::Plugin& plugin;
        FakeWindow opened{"workspace-9"};
    } windows(plugin);
    wp::apply_window_policy(registry, windows, rule(true), protection);
    EXPECT_EQ(windows.opened.calls, std::vector<bool>{true});
}

// Linux desktops cannot keep window content out of captures: a required protection is reported
// as not in force, never as done.
TEST_F(WindowPolicy, ThisPlatformCannotProtectContent) {
    EXPECT_FALSE(wp::content_protection_supported());
    EXPECT_TRUE(wp::set_platform_content_protection(false).has_value());
    auto on = wp::set_platform_content_protection(true);
    ASSERT_FALSE(on.has_value());
    EXPECT_EQ(on.error().display(), "not supported on this platform");

    class PlatformWindow : public wp::ProtectableWindow {
      public:
        std::string label() const override { return "main"; }
        Status set_content_protected(bool on) override {
            return wp::set_platform_content_protection(on);
        }
    } window;
    protection.store(true);
    protection.apply_new(window);
    EXPECT_NE(log().find("could not set screen-capture protection to true on window 'main': "
                         "not supported on this platform"),
              std::string::npos);
}

}  // namespace
}  // namespace klv::test
