#pragma once
// The application and the desktop session: the main window brought back or hidden to the tray,
// the one-time notice that the application keeps running, start at login and its reconciliation
// at start-up with the desktop's own registration (which the user can change outside the app).
//
// Module klv_window (src/app/window/): `background` (`KEEP_RUNNING`/`TRAY_AVAILABLE`, show and hide
// the main window, the one-time tray notice and its labels, the start-up sync of start at login),
// the clipboard commands, detached workspace windows, `background::register_reactions`. It is a
// window module: it is linked into kelvantrim-desktop.so.
#include <atomic>
#include <expected>
#include <functional>
#include <string>

#include "app/dispatch/state_registry.hpp"
#include "app/shell/shell.hpp"
#include "base/error.hpp"

namespace klv {
class AppState;
}

namespace klv::background {

// The one-time notice's texts; the tray hands in the page's translations when it gets them.
struct NoticeLabels {
    std::string background_title = "Kelvantrim is still running";
    std::string background_body =
        "Kelvantrim keeps running in the notification area. Click its icon, or start Kelvantrim "
        "again, to bring the window back; Quit Kelvantrim in the icon's menu exits.";
    bool operator==(const NoticeLabels&) const = default;
};
void set_notice_labels(NoticeLabels labels);
NoticeLabels notice_labels();

// A copy of the setting keep_running_in_background.
inline std::atomic<bool> KEEP_RUNNING{false};
// True once the start-up sequence created the tray icon.
inline std::atomic<bool> TRAY_AVAILABLE{false};

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kNoticeKey = "background.tray_notice_shown";

// True when closing the main window hides it instead of ending the application.
bool hides_on_close();

namespace desktop {

// Shows, unminimises and focuses "main"; nothing when it does not exist. Errors are dropped.
void show_main_window(shell::App& app);
// Hides "main", logs it and starts the one-time notice task on the blocking pool.
void hide_main_window(shell::App& app, dispatch::StateRegistry& states);

// The window-event handler's part for the main window: a close request of "main" is turned into
// a hide while the application keeps running in the tray; otherwise the close goes ahead.
void on_main_close_requested(shell::App& app, dispatch::StateRegistry& states,
                             shell::WindowEvent& event);

// Starts the thread "autostart-sync" that reconciles the stored setting with the registration,
// then runs `after` on it (the desktop rebuilds the tray there). The page receives the changed
// settings when the setting had to follow the desktop.
void sync_at_startup(dispatch::StateRegistry& states, bool start_at_login,
                     std::function<void()> after = {});

// Waits for the "autostart-sync" thread, if one runs: at exit, before the registry and the App
// it uses go away. Meanwhile `pump` (when given) runs the event loop's pending work, which the
// thread's last step, the tray rebuild, may wait for.
void wait_for_startup_sync(const std::function<void()>& pump = {});

// The work of both, on the calling thread (the thread and the pool task run these).
void sync_now(dispatch::StateRegistry& states, bool start_at_login);
void background_notice(dispatch::StateRegistry& states);
void background_notice(AppState& state);

namespace testing {
// Shows the notice through `notify` instead of the desktop's notification service; none
// restores it.
void set_notifier(std::function<Status(const std::string& title, const std::string& body)> notify);
}  // namespace testing

}  // namespace desktop

// The window's reactions to other subsystems (the copy of keep_running_in_background follows
// every settings save).
void register_reactions();
}  // namespace klv::background
