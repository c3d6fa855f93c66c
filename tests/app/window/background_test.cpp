// The window's start-at-login reconciliation at startup and the one-time notice of running in the
// background, through the window's fixture on a real SQLite file and a private home folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/window/background.hpp"
#include "store/meta.hpp"
#include "window_fixture.hpp"

namespace klv::test {
namespace {

TEST(StartupSync, SettingAndEntryAreReconciled) {
    struct Case {
        const char* name;
        bool setting;
        bool entry_before;
        bool entry_after;
        bool setting_after;
    };
    for (auto c : {Case{"on, entry removed outside", true, false, false, false},
                   Case{"on, entry present is rewritten", true, true, true, true},
                   Case{"off, entry present is removed", false, true, false, false},
                   Case{"off, no entry", false, false, false, false}}) {
        SCOPED_TRACE(c.name);
        WindowCommands w({.executable = "/srv/new place/kelvantrim"});
        AppSettings s;
        s.start_at_login = c.setting;
        store(w, s);
        if (c.entry_before)
            write_file(w.entry(), "[Desktop Entry]\nType=Application\nExec=/old/kelvantrim\n");
        background::desktop::sync_now(w.registry, c.setting);
        EXPECT_EQ(std::filesystem::exists(w.entry()), c.entry_after);
        if (c.entry_after) {
            EXPECT_EQ(exec_words(read_file(w.entry())),
                      (std::vector<std::string>{"/srv/new place/kelvantrim", "--background"}));
        }
        EXPECT_EQ(stored(w).start_at_login, c.setting_after);
    }
}

TEST(BackgroundNotice, ShownOnceAndNeverWhenNotificationsWereOffAtTheFirstHide) {
    {
        WindowCommands w;
        background::desktop::background_notice(w.registry);
        background::desktop::background_notice(w.registry);
        ASSERT_EQ(w.recorded->notices.size(), 1u);
        EXPECT_EQ(w.recorded->notices[0].first, "Kelvantrim is still running");
        auto db = w.state->db.lock();
        EXPECT_EQ(database::meta_get(*db, background::kNoticeKey).value_or(std::nullopt), "1");
    }
    {
        WindowCommands w;
        AppSettings s;
        s.desktop_notifications_enabled = false;
        store(w, s);
        background::desktop::background_notice(w.registry);
        s.desktop_notifications_enabled = true;
        store(w, s);
        background::desktop::background_notice(w.registry);
        EXPECT_TRUE(w.recorded->notices.empty());
    }
    {
        // Without AppState there is nothing to remember the notice by.
        WindowCommands w;
        dispatch::StateRegistry empty;
        background::desktop::background_notice(empty);
        EXPECT_TRUE(w.recorded->notices.empty());
    }
}

}  // namespace
}  // namespace klv::test
