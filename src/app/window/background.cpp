#include "app/window/background.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/autostart/autostart.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/settings_commands/settings_commands.hpp"
#include "app/shell/notify.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "store/meta.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::background {

namespace {

std::mutex g_labels_mutex;
NoticeLabels g_labels;  // guarded by g_labels_mutex

using Notifier = std::function<Status(const std::string& title, const std::string& body)>;
std::mutex g_notifier_mutex;
Notifier g_notifier;  // guarded by g_notifier_mutex; empty: the desktop's notifications

}  // namespace

bool hides_on_close() {
    return KEEP_RUNNING.load() && TRAY_AVAILABLE.load();
}

void set_notice_labels(NoticeLabels labels) {
    std::lock_guard lock(g_labels_mutex);
    g_labels = std::move(labels);
}

NoticeLabels notice_labels() {
    std::lock_guard lock(g_labels_mutex);
    return g_labels;
}

void register_reactions() {
    commands::settings::add_reaction(
        commands::settings::Saved::window, "keep running in background",
        [](const AppSettings& saved) { KEEP_RUNNING.store(saved.keep_running_in_background); });
}

namespace desktop {
namespace {

const std::string kMain(kMainLabel);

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
    // The notice is written on the shared pool, which outlives whoever owns the registry: it
    // holds the workspace weakly, so a notice still queued when the workspace closes does nothing.
    std::weak_ptr<AppState> workspace = states.get<AppState>();
    dispatch::Runtime::shared().post([workspace] {
        if (auto state = workspace.lock()) background_notice(*state);
    });
}

void on_main_close_requested(shell::App& app, dispatch::StateRegistry& states,
                             shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::CloseRequested || event.label != kMain) return;
    if (!hides_on_close()) return;
    event.cancel_close = true;
    hide_main_window(app, states);
}

void background_notice(dispatch::StateRegistry& states) {
    if (auto state = states.get<AppState>()) background_notice(*state);
}

void background_notice(AppState& state) {
    {
        auto db = state.db.lock();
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
    const NoticeLabels labels = notice_labels();
    Notifier notify;
    {
        std::lock_guard lock(g_notifier_mutex);
        notify = g_notifier;
    }
    if (notify) {
        (void)notify(labels.background_title, labels.background_body);
    } else {
        (void)shell::notify::send({labels.background_title, labels.background_body, "", -1});
    }
}

namespace testing {
void set_notifier(Notifier notify) {
    std::lock_guard lock(g_notifier_mutex);
    g_notifier = std::move(notify);
}
}  // namespace testing

void sync_now(dispatch::StateRegistry& states, bool start_at_login) {
    auto registered = autostart::is_enabled();
    if (!registered) {
        startup_report::warn(
            fmt::format("could not read start at sign-in: {}", registered.error().display()));
        return;
    }
    if (start_at_login && *registered) {
        if (auto again = autostart::set(true); !again)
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
        } else {
            commands::settings::announce_external(*updated);
        }
    } else if (*registered) {
        if (auto off = autostart::set(false); !off)
            startup_report::warn(fmt::format("could not remove start at sign-in: {}", off.error()));
    }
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

void sync_at_startup(dispatch::StateRegistry& states, bool start_at_login,
                     std::function<void()> after) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto thread =
        threads::spawn("autostart-sync", [&states, start_at_login, done, after = std::move(after)] {
            sync_now(states, start_at_login);
            if (after) after();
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
