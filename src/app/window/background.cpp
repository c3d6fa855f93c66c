#include "app/window/background.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/shell/autostart.hpp"
#include "app/shell/notify.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/window/hooks.hpp"
#include "app/window/settings_commands.hpp"
#include "base/threads.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::background {

bool hides_on_close() {
    return KEEP_RUNNING.load() && TRAY_AVAILABLE.load();
}

namespace desktop {
namespace {

const std::string kMain(kMainLabel);

void refresh_tray(bool reread_recent) {
    if (auto refresh = window::hooks().refresh_tray) refresh(reread_recent);
}

Result<std::string> current_executable() {
    if (auto exe = window::hooks().executable) return exe();
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(Error::from_error_code("reading /proc/self/exe", ec));
    return path.string();
}

}  // namespace

void show_main_window(shell::App& app) {
    auto labels = app.window_labels();
    if (std::find(labels.begin(), labels.end(), kMain) == labels.end()) return;
    (void)app.show(kMain);
    (void)app.focus(kMain);  // de-iconifies and raises
}

void hide_main_window(shell::App& app, dispatch::StateRegistry& states) {
    (void)app.hide(kMain);
    startup_report::info("main window closed: Kelvantrim keeps running in the tray");
    dispatch::Runtime::shared().post([&states] { background_notice(states); });
}

void on_main_close_requested(shell::App& app, dispatch::StateRegistry& states,
                             shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested || event.label != kMain) return;
    if (!hides_on_close()) return;
    event.cancel_close = true;
    hide_main_window(app, states);
}

void background_notice(dispatch::StateRegistry& states) {
    auto state = states.get<AppState>();
    if (!state) return;
    {
        auto db = state->db.lock();
        auto shown = database::meta_get(*db, kNoticeKey);
        if (shown && shown->has_value()) return;
        if (auto set = database::meta_set(*db, kNoticeKey, "1"); !set)
            startup_report::warn(
                fmt::format("could not record the tray notice: {}", set.error().display()));
        // The key is written first, so the notice is offered once per data folder even when
        // notifications are off at that moment.
        auto settings = database::load_settings(*db);
        if (settings && !settings->desktop_notifications_enabled) return;
    }
    auto hooks = window::hooks();
    window::NoticeLabels labels = hooks.tray_labels ? hooks.tray_labels() : window::NoticeLabels{};
    if (hooks.notify) {
        (void)hooks.notify(labels.background_title, labels.background_body);
    } else {
        (void)shell::notify::send({labels.background_title, labels.background_body, "", -1});
    }
}

std::expected<void, std::string> set_autostart(bool enable) {
    if (!enable) {
        if (auto off = shell::autostart::disable(); !off)
            return std::unexpected(off.error().display());
        startup_report::info(fmt::format("start at sign-in {}", "removed"));
        return {};
    }
    auto exe = current_executable();
    if (!exe) return std::unexpected(exe.error().display());
    // The shell writes the Exec line already quoted for the desktop; it must not be quoted twice.
    // The entry is replaced whole or not at all, so a failure leaves nothing to undo.
    if (auto on = shell::autostart::enable(*exe, {"--background"}); !on)
        return std::unexpected(on.error().display());
    startup_report::info(fmt::format("start at sign-in {}", "registered"));
    return {};
}

void sync_now(shell::App* app, dispatch::StateRegistry& states, bool start_at_login) {
    auto registered = shell::autostart::is_enabled();
    if (!registered) {
        startup_report::warn(
            fmt::format("could not read start at sign-in: {}", registered.error().display()));
        refresh_tray(true);
        return;
    }
    if (start_at_login && *registered) {
        if (auto again = set_autostart(true); !again)
            startup_report::warn(
                fmt::format("could not refresh start at sign-in: {}", again.error()));
    } else if (start_at_login) {
        startup_report::info(
            "start at sign-in was turned off outside Kelvantrim; the setting follows");
        auto state = states.get<AppState>();
        if (!state) return;
        Result<AppSettings> updated = [&]() -> Result<AppSettings> {
            auto db = state->db.lock();
            auto settings = database::load_settings(*db);
            if (!settings) return settings;
            settings->start_at_login = false;
            if (auto saved = database::save_settings(*db, *settings); !saved)
                return std::unexpected(saved.error());
            return settings;
        }();
        if (!updated) {
            startup_report::warn(fmt::format("could not update the start-at-login setting: {}",
                                             updated.error().display()));
        } else if (app) {
            commands::settings::announce_external(*app, *updated);
        }
    } else if (*registered) {
        if (auto off = set_autostart(false); !off)
            startup_report::warn(fmt::format("could not remove start at sign-in: {}", off.error()));
    }
    refresh_tray(true);
}

namespace {
// The running sync, kept so that the exit can wait for it: it uses the registry and the App.
// Never destroyed, so that a process that ends without waiting does not end in std::terminate.
struct SyncSlot {
    std::mutex mutex;
    std::thread thread;                       // guarded by mutex
    std::shared_ptr<std::atomic<bool>> done;  // guarded by mutex
};
SyncSlot& sync_slot() {
    static auto* slot = new SyncSlot;
    return *slot;
}
}  // namespace

void sync_at_startup(shell::App* app, dispatch::StateRegistry& states, bool start_at_login) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread = threads::spawn("autostart-sync", [app, &states, start_at_login, done] {
        sync_now(app, states, start_at_login);
        done->store(true);
    });
    if (!thread) {
        startup_report::warn(
            fmt::format("could not check start at sign-in: {}", thread.error().display()));
        return;
    }
    std::thread earlier;
    {
        auto& slot = sync_slot();
        std::lock_guard lock(slot.mutex);
        earlier = std::exchange(slot.thread, std::move(*thread));
        slot.done = done;
    }
    if (earlier.joinable()) earlier.join();
}

void wait_for_startup_sync(const std::function<void()>& pump) {
    std::thread running;
    std::shared_ptr<std::atomic<bool>> done;
    {
        auto& slot = sync_slot();
        std::lock_guard lock(slot.mutex);
        running = std::move(slot.thread);
        done = std::exchange(slot.done, nullptr);
    }
    if (!running.joinable()) return;
    // Its last step rebuilds the tray menu, which may wait for the event loop.
    while (pump && done && !done->load()) {
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    running.join();
}

}  // namespace desktop
}  // namespace klv::background
