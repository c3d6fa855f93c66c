#pragma once
// The tray icon: its menu drawn from a snapshot of the application's state (TrayModel), rebuilt
// by the "tray-refresh" thread whenever that snapshot or the page's labels change, and the
// reactions to its menu.
//
// The tray reaches the rest of the application through a `Handle`: the managed-state registry,
// the window shell (event loop, main window, events, exit, the icon backend) and the operations
// of other subsystems that the menu's actions call. `handle_for_app` fills it from a running
// `shell::App` (the lock, the settings save and its announcement included). AI control, when it
// exists, registers an `AiControlPort` in the registry.
//
// Threads: the backend is only touched on the shell's event-loop thread (through
// `Handle::on_loop`); `refresh_with` may be called from any other thread; the menu handler runs
// on the event-loop thread and hands backend actions to the command runtime.
//
// Module klv_tray (src/app/tray/): the tray: labels, model, menu entries, `TrayState`, `init`,
// `refresh_with`/`request_refresh` and "tray-refresh", menu and icon actions behind the lock gate
// (on the runtime's waiting lane), `tray_set_labels`, `desktop_integration_status`,
// `tray::register_reactions` (lock, unlock and settings saved refresh the menu). It is a window
// module: it is linked into kelvantrim-desktop.so.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/dispatch/state_registry.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/tray.hpp"
#include "app/tray/labels.hpp"
#include "app/window/background.hpp"
#include "base/error.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/settings/app_settings.hpp"

namespace klv::tray {

using Void = std::expected<void, DomainError>;

// What the tray reads of AI control and the operations its menu calls. AI control registers one
// in the state registry when it exists; without it the menu shows AI control off.
struct AiControlPort {
    std::function<bool()> enabled;                     // the configuration's flag, under its lock
    std::function<bool()> full_access;                 // the atomic full-access flag
    std::function<std::uint64_t()> pending_approvals;  // entries of the approvals table
    // ai_control_configure with the new flag and no port; the status is not needed.
    std::function<Void(bool enabled)> configure;
    std::function<void()> revoke_full_access;  // reports no failure
};

struct Handle {
    dispatch::StateRegistry* states = nullptr;
    dispatch::Runtime* runtime = nullptr;  // null: the process-wide runtime

    // Runs the work on the shell's event-loop thread and returns true once it has run, false when
    // the loop did not run it in time (the work may still run later, so it owns what it uses).
    // Empty: on the calling thread (tests without a shell).
    std::function<bool(std::function<void()>)> on_loop;
    // Creates the icon's backend; called on the event-loop thread.
    std::function<Result<std::unique_ptr<shell::tray::TrayBackend>>()> make_icon;
    // The application's default window icon (a name or a path); empty: none.
    std::string icon_image;
    std::function<Status()> show_main_window;  // show, unminimise and focus "main"
    std::function<void(int code)> exit;
    // Sends an event to every window of the page and to backend listeners.
    std::function<Status(std::string_view name, dispatch::page_events::Payload payload)> emit;

    // Operations of other subsystems used by the menu's backend actions; an empty one fails the
    // action with an internal error.
    std::function<Void(AppState&)> engage_lock;
    std::function<std::expected<AppSettings, DomainError>(AppState&, AppSettings)> save_settings;
    std::function<void(const AppSettings&)> announce_external;

    // The AppIndicator libraries looked for, in order; only their presence matters.
    std::vector<std::string> indicator_libraries = {"libayatana-appindicator3.so.1",
                                                    "libayatana-appindicator3.so",
                                                    "libappindicator3.so.1", "libappindicator3.so"};
};

// A handle over a running application: event loop, "main" window, events, exit, the
// libayatana-appindicator3 backend and the settings save with its announcement. `app` and
// `states` must outlive the tray.
std::shared_ptr<Handle> handle_for_app(shell::App& app, dispatch::StateRegistry& states);

// ---- model and menu ------------------------------------------------------------------------

struct TrayModel {
    std::vector<std::pair<std::string, std::string>> recent;  // (server id, name), newest first
    std::uint64_t pending_approvals = 0;
    bool unlocked = false;
    bool lock_configured = false;
    bool ai_control_enabled = false;
    bool ai_full_access = false;
    bool start_at_login = false;
    friend bool operator==(const TrayModel&, const TrayModel&) = default;
};

struct Item {
    std::string id;
    std::string text;
    friend bool operator==(const Item&, const Item&) = default;
};
struct Check {
    std::string id;
    std::string text;
    bool ticked = false;
    friend bool operator==(const Check&, const Check&) = default;
};
struct Submenu;
struct Separator {
    friend bool operator==(const Separator&, const Separator&) = default;
};
using Entry = std::variant<Item, Check, Submenu, Separator>;
struct Submenu {
    std::string text;
    std::vector<Entry> children;
    friend bool operator==(const Submenu&, const Submenu&) = default;
};

inline Entry item(std::string_view id, std::string_view text) {
    return Item{std::string(id), std::string(text)};
}

inline constexpr std::string_view kIconId = "main";
inline constexpr std::string_view kProductName = "Kelvantrim";
inline constexpr std::string_view kRecentPrefix = "tray.recent:";
inline constexpr std::size_t kRecentLimit = 8;
inline constexpr std::size_t kRecentNameChars = 48;

// The recently used SSH servers, newest first (the whitespace is part of the statement).
inline constexpr std::string_view kRecentServersSql =
    "SELECT s.server_id, v.name FROM sessions s JOIN servers v ON v.id = s.server_id\n"
    "         WHERE s.protocol = 'ssh'\n"
    "         GROUP BY s.server_id ORDER BY MAX(s.started_at) DESC LIMIT ?1";

// "Kelvantrim", or "(3) Kelvantrim" while three approvals wait.
std::string tooltip(std::uint64_t pending_approvals);

class TrayState {
  public:
    explicit TrayState(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}

    std::mutex recent_mutex;
    std::vector<std::pair<std::string, std::string>> recent;  // guarded by recent_mutex
    std::mutex shown_mutex;
    std::optional<std::pair<TrayModel, TrayLabels>> shown;  // guarded by shown_mutex
    std::mutex labels_mutex;
    TrayLabels labels;  // guarded by labels_mutex

    // The icon "main"; null while none exists.
    std::shared_ptr<shell::tray::TrayBackend> icon() const;
    void set_icon(std::shared_ptr<shell::tray::TrayBackend> icon);
    const std::shared_ptr<Handle>& handle() const { return handle_; }

  private:
    std::shared_ptr<Handle> handle_;
    mutable std::mutex icon_mutex_;
    std::shared_ptr<shell::tray::TrayBackend> icon_;
};

// Creates the tray: probes the AppIndicator library, registers the TrayState, installs the first
// menu on a new icon and starts the "tray-refresh" thread. Every failure is logged; the
// application then runs without a tray.
void init(std::shared_ptr<Handle> handle);

TrayModel current_model(Handle& handle, bool reload_recent);
std::vector<Entry> entries(const TrayModel& model, const TrayLabels& labels);
// The menu in the shell's terms.
std::vector<shell::tray::MenuItem> build_menu(const std::vector<Entry>& entries);
shell::tray::MenuItem build_entry(const Entry& entry);

// The tray that init() created, until stop_refresher(); null without one.
std::shared_ptr<Handle> current();
// Rebuilds the installed menu and tooltip when the model or the labels changed. Any thread but
// the event loop's. Failures are logged.
void refresh_with(Handle& handle, bool reload_recent);
// Asks the "tray-refresh" thread for a rebuild that re-reads the recent servers. Never blocks;
// does nothing without a tray.
void request_refresh();
// Starts the "tray-refresh" thread, which rebuilds every 2 seconds and at once on request.
Status spawn_refresher(std::shared_ptr<Handle> handle);

// The current labels (the defaults without a tray).
TrayLabels labels(const Handle& handle);

// ---- menu actions --------------------------------------------------------------------------

struct LocalTerminal {};
struct QuickConnect {};
struct ConnectRecent {
    std::string server_id;
};
struct ToggleAiControl {};
struct RevokeAiFullAccess {};
struct LockWorkspace {};
struct ToggleStartAtLogin {};
using FrontendAction = std::variant<LocalTerminal, QuickConnect, ConnectRecent>;
using BackendAction =
    std::variant<ToggleAiControl, RevokeAiFullAccess, LockWorkspace, ToggleStartAtLogin>;

inline constexpr std::string_view kActionEvent = "tray://action";
inline constexpr std::string_view kLockEngagedEvent = "app-lock-engaged";

// The name of the command whose lock-gate rule applies to a backend action.
std::string_view gate_command(const BackendAction& action);
// The event payload of a frontend action.
nlohmann::ordered_json action_payload(const FrontendAction& action);

// The menu-event handler: the chosen item's id. Event-loop thread; never blocks.
void on_menu_event(const std::shared_ptr<Handle>& handle, const std::string& id);

// The icon's own events as the shell's tray backend reports them.
using IconEvent = shell::tray::IconEvent;
// The item that the icon's activation chooses where the desktop offers no clicks (AppIndicator's
// middle click): the one that shows the main window.
inline constexpr std::string_view kActivateItem = "tray.open";
// The icon-event handler: a released left button shows the main window, nothing else does.
void on_icon_event(Handle& handle, IconEvent event);

// Shows the main window and passes the action on to the page.
void ask_frontend(Handle& handle, const FrontendAction& action);
// Starts the backend action as a task on the command runtime.
void handle_menu(const std::shared_ptr<Handle>& handle, BackendAction action);
// The body of that task: gate, action, rebuild.
void run_backend_action(Handle& handle, const BackendAction& action);

// ---- commands ------------------------------------------------------------------------------

// tray_set_labels and desktop_integration_status.
void register_commands(dispatch::CommandTable& table);
// The tray follows the app lock (engaged, unlocked) and every settings save.
void register_reactions();

// Closes the wake-up channel, waits for the "tray-refresh" thread to end and forgets it, so that
// what the thread uses (the registry, the window shell) can go away at exit. While it waits it
// calls `pump` (when given) to run the event loop's pending work, which a rebuild under way may
// wait for. The menu is no longer rebuilt after this.
void stop_refresher(const std::function<void()>& pump);

namespace testing {
// stop_refresher without a loop to turn, for tests.
void stop_refresher();
}  // namespace testing

}  // namespace klv::tray
