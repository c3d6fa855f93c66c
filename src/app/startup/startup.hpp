#pragma once
// The desktop role's one-time start-up sequence, run on the event-loop thread before the page can
// call anything: the application-data folder, the host identity store, the database, AppState
// and the other managed states, the workers, the tray and the main window. Only three steps stop
// the start (the data folder, the host identity store, the database); every other failure is
// logged as "step degraded: ..." and the start goes on with that feature reduced.
//
// Subsystems that are not built yet add their step or worker here when they land: each step is
// one call of a `Steps` function in `setup` (see startup.cpp), each worker one spawn call.
//
// Module klv_startup (src/app/startup/): `startup::run` (the shell and its registration as state,
// with the shell as the dispatcher's `ChannelOpener`, single instance, the command gate, under
// `--automation` only the serial-port list's sysfs root from `$KLV_AUTOMATION_SYSFS_ROOT`, the tray
// build, window events for close and detached windows (`close_question.hpp`: a close of the main
// window that would quit with terminals open asks first, "Close 3 open terminals and quit?" with
// their names, in a toolkit dialog over the window), the start-up sync, page-load and second-launch
// callbacks, quit signals, the stop of tray and sync at exit), `startup::setup` (the start-up steps
// and their log lines, the terminal engine as state with its stop step (`commands::pty::install`),
// the bastion-route check, the connect checks of `commands::connect_server`, the exit step that
// stops streamed remote runs and the one that cancels multi-host runs and waits for their final
// store, the page's event sink and the desktop notice sink (`shell::notify::send`) when there is a
// window, the sign-in prompt hooks (`commands::ssh_auth::install` with the window, when there is
// one), the audit writer's database lookup, the recording subsystem's
// `commands::recordings::install`, the `TunnelManager` with its stop step (stage `app_state`: the
// supervisor, then `TunnelManager::shutdown`) and the server-delete steps that stop a server's
// tunnels and, when its rows stay, record them stopped, the runbook scheduler's `AppHost` (with
// `alert_delivery::deliver`) registered as state, its exit step in stage `remote_streams` and its
// thread ("could not start the runbook scheduler: {}" when it cannot start), the health monitor
// ("could not start the health monitor: " when its thread cannot be made) right before the tunnel
// supervisor (before the idle watcher), the capture-protection step, the idle watcher and keyring
// recheck), `startup::register_reactions` (capture protection again after an app-lock reset),
// `stop_workers` (kept workers and the bounded wait at exit; the health monitor is stopped and
// joined before the tunnel supervisor, then the sync worker (`sync_worker::stop`) and the telemetry
// sender (`telemetry::stop`), so that neither runs on into the exit), the private ControlMaster
// folder (in the application's runtime folder when its socket paths fit 107 bytes, else /tmp) and
// the transfer manager registered as state with it, the `ExternalEdits` table on "external-edit" of
// the application-data folder (cleared first, registered as state, its exit step in stage
// `external_edits` keeping unsent copies in "external-edit-unsent", and `shell::opener::open_path`
// as its default-app opener), the SFTP sessions' exit step and the server-delete step that forgets
// a server's remembered file route. It is a window module: it is linked into kelvantrim-desktop.so.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_lock_commands/watcher.hpp"
#include "app/dispatch/state_registry.hpp"
#include "app/shell/shell.hpp"
#include "base/error.hpp"

namespace klv::startup {

inline constexpr std::string_view kStepAppData = "resolving the app data directory";
inline constexpr std::string_view kStepLegacyKnownHosts =
    "migrating the legacy SSH host identity store";
inline constexpr std::string_view kStepKnownHosts = "initializing the SSH host identity store";
inline constexpr std::string_view kStepDatabase = "opening the database";
inline constexpr std::string_view kStepRoutes = "checking bastion routes";
inline constexpr std::string_view kStepCredentials = "listing stored credentials";
inline constexpr std::string_view kStepAppLockFlag = "reading the app-lock flag";
inline constexpr std::string_view kStepTransfers = "preparing the transfer manager";
inline constexpr std::string_view kStepRecordFlag = "recording the app-lock flag";

// The tray libraries probed, in order; the first that loads ends the search.
inline const std::vector<std::string> kTrayLibraries = {
    "libayatana-appindicator3.so.1",
    "libayatana-appindicator3.so",
    "libappindicator3.so.1",
    "libappindicator3.so",
};

// The two pieces of the sequence that tests replace: run() sets both to the real ones, and an
// empty one is skipped (setup tests run without a window or a recheck thread).
struct Hooks {
    // Builds the tray icon (model, labels, menu, handlers) once a tray library was found; true
    // when the icon exists.
    std::function<bool(shell::App&, dispatch::StateRegistry&)> build_tray;
    // Starts the app-lock keyring recheck ("app-lock-recheck").
    std::function<Status(shell::App*, dispatch::StateRegistry&)> start_app_lock_recheck;
};

struct Environment {
    shell::App* app = nullptr;  // null only in tests without a window
    dispatch::StateRegistry* states = nullptr;
    std::vector<std::string> args;  // the process arguments, the program name first
    // The application-data folder; defaults to dirs::app_data().
    std::optional<std::filesystem::path> app_data_dir;
    // Where the ControlMaster folder is made; defaults to control_dir_base().
    std::optional<std::filesystem::path> control_dir_base;
    std::vector<std::string> tray_libraries = kTrayLibraries;
    Hooks hooks;
    // The app-lock settle wait (tests); the lock's own 5 s otherwise.
    std::optional<std::chrono::milliseconds> settle_wait;
    // The machine policy file read instead of the fixed system file (tests).
    std::optional<std::filesystem::path> machine_policy_file;
    // The app-lock watchers' intervals (tests); their own intervals otherwise.
    app_lock_watcher::Options watcher_options;
};

// Runs the sequence once. Fails only when a stopping step fails, with "<step>: <error chain>".
Status setup(Environment& env);

// The start-up app-lock verification: probes the keyring, settles the lock, records the flag
// when a verifier is present, starts the recheck when the keyring could not be read, and emits
// "app-lock-engaged" in every outcome.
void verify_app_lock(Environment& env);

// Starts the app-lock keyring recheck ("app-lock-recheck"); the watcher is kept until
// stop_workers(). Refused once stop_workers() ran. What run() installs as
// `Hooks::start_app_lock_recheck`.
Status start_app_lock_recheck(shell::App* app, dispatch::StateRegistry& states);

// The start-up's own reaction: capture protection applied again after an app-lock reset.
void register_reactions();

// Stops the workers that setup keeps (the app-lock idle watcher and every recheck), waiting for
// their threads, and removes the page's event sink and the windows of the capture protection.
// Runs after the event loop
// ended and before the managed states are destroyed; a later setup (tests) may start them again.
void stop_workers();

// The private ControlMaster folder prepared by setup, or nothing (step degraded, or not run).
std::optional<std::filesystem::path> control_dir();

// True when some argument after the program name is exactly "--background".
bool started_in_background(const std::vector<std::string>& args);

// Loads and unloads the first library of `names` that loads; false when none does.
bool probe_tray_library(const std::vector<std::string>& names);

}  // namespace klv::startup
