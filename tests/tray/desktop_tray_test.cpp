// The tray on the real libayatana-appindicator3 backend inside a real window shell, on a private
// X display and session bus.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "app/tray/tray.hpp"
#include "desktop_fixture.hpp"
#include "dispatch/dispatch_fixture.hpp"
#include "support/temp_dir.hpp"

namespace klv::tray {
namespace {

TEST(TrayDesktop, RealIndicatorMenuShowsTheWindowAndPassesActionsToThePage) {
    test::PrivateBus::get();
    test::TempDir dir;
    // Kept beyond the shell's loop, so that the icon is released on the main thread.
    dispatch::StateRegistry registry;
    auto state = test::open_app_state(dir);
    ASSERT_NE(state, nullptr);
    test::set_locked(*state, false);
    registry.manage(state);
    bool skipped = false;

    shell::WindowOptions main;
    main.label = "main";
    main.title = "Kelvantrim";
    main.hidden = true;
    test::run_shell(
        {}, [&](shell::App& app) { ASSERT_TRUE(app.create_window(main)); },
        [&](shell::App& app) {
            ASSERT_TRUE(test::wait_for_page(app, "main", "window.__klv"));
            test::eval(app, "main",
                       "window.__klv.listen('tray://action', (p) => { window.__tray = p; });"
                       "return true;");
            auto handle = handle_for_app(app, registry);
            init(handle);  // from this thread: the icon is made on the event loop
            auto tray_state = registry.get<TrayState>();
            ASSERT_NE(tray_state, nullptr);
            if (!background::TRAY_AVAILABLE.load() || !tray_state->icon()) {
                skipped = true;
                testing::stop_refresher();
                return;
            }
            EXPECT_FALSE(app.is_visible("main"));

            // New labels rebuild the native menu; its items still reach the handler.
            {
                std::lock_guard lock(tray_state->labels_mutex);
                tray_state->labels.quick_connect = "Verbinden\u2026";
            }
            refresh_with(*handle, true);
            std::promise<bool> chosen;
            app.post([&] { chosen.set_value(tray_state->icon()->activate("tray.quick-connect")); });
            EXPECT_TRUE(chosen.get_future().get());
            EXPECT_TRUE(test::wait_for_page(app, "main", "window.__tray"));
            auto got = test::eval(app, "main", "return JSON.stringify(window.__tray);");
            EXPECT_NE(got.dump().find("quick-connect"), std::string::npos) << got;
            EXPECT_TRUE(app.is_visible("main"));
            testing::stop_refresher();
        });
    if (skipped) GTEST_SKIP() << "no tray icon on this desktop";
}

}  // namespace
}  // namespace klv::tray
