#pragma once
// The desktop role's one-time start-up sequence, run on the event-loop thread before the page can
// call anything: the application-data folder, the host identity store, the database, AppState
// and the other managed states, the subsystems' installs, the tray and the main window. Only
// three steps stop the start (the data folder, the host identity store, the database); every
// other failure is logged as "step degraded: ..." and the start goes on with that feature reduced.
//
// A subsystem adds what it needs at start-up through its install (`dispatch::Install`, listed in
// `desktop::installs()` and handed over as `Environment::installs`), which setup runs in the
// list's order once the core of the sequence stands.
//
// Module klv_startup (src/app/startup/): `startup::run` (the shell registered as state and as the
// dispatcher's channel opener, single instance, the command gate, the tray, window and
// second-launch callbacks, quit signals) and `startup::setup`, the desktop's start-up sequence: the
// data folder and database, the preload gate and the machine policy, the page's event sink and the
// desktop notice sink, the connect checks of `connect_server`, AppState, the terminal engine, the
// `TunnelManager`, recordings, external edits, the sign-in prompt hooks, Connect, the credential
// preload, the audit writer, then the subsystems' installs (the runbook scheduler, the sync worker,
// the health monitor, the tunnel supervisor, telemetry, ...), the idle watcher, the secret preload
// and AI Control, each with its stop step; a worker that cannot start is a WARN line.
// `stop_workers` (the installs' worker stops in `dispatch::WorkerStop` order, the idle watcher,
// the rechecks, the start-up threads, the audit writer) and `startup::register_reactions`
// (capture protection again after an app-lock reset) are here too; the window's close question is
// in `close_question.hpp`. It is a window module: it is linked into kelvantrim-desktop.so.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_lock_commands/watcher.hpp"
#include "app/dispatch/installer.hpp"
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
    // The subsystems' starts, run in order once the core of the sequence stands
    // (desktop::installs() in the application).
    std::span<const dispatch::Install> installs;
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

// Stops the workers that setup keeps (the installs' workers in their stop order, the app-lock
// idle watcher and every recheck), waiting for their threads, and removes the page's event sink
// and the windows of the capture protection. Runs after the event loop ended and before the
// managed states are destroyed; a later setup (tests) may start them again.
void stop_workers();

// The private ControlMaster folder prepared by setup, or nothing (step degraded, or not run).
std::optional<std::filesystem::path> control_dir();

// True when some argument after the program name is exactly "--background".
bool started_in_background(const std::vector<std::string>& args);

// Loads and unloads the first library of `names` that loads; false when none does.
bool probe_tray_library(const std::vector<std::string>& names);

}  // namespace klv::startup
