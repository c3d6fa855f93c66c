#pragma once
// One subsystem's place in the desktop: an `Install` names the subsystem's three entry points,
// each optional. `commands` puts its commands on the table (before the window exists, and in the
// command test), `reactions` adds its reactions to the other subsystems' events (once per start),
// and `start` runs inside the start-up sequence once the database, AppState, the credential
// preload and the audit writer exist: it registers the subsystem's managed state, installs the
// hooks it gives lower modules, adds its stop steps and starts its workers, through the
// `Installer` it is handed. The desktop keeps the one list of installs, in the order the start
// needs (src/app/desktop/commands.cpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/state_registry.hpp"

namespace klv::dispatch {

// The workers that the exit stops before the managed states go, in the order it stops them: the
// workers that read the managed states end their pass first, and the team access scripts are
// stopped before the sync worker's join, which would otherwise wait for them.
enum class WorkerStop {
    health_monitor,
    runbook_scheduler,
    tunnel_supervisor,
    team_access_scripts,
    sync_worker,
    telemetry,
};

// What the start-up sequence hands each install's `start`.
struct Installer {
    StateRegistry& states;
    std::shared_ptr<AppState> state;
    std::filesystem::path app_data;
    // The main window's requests; empty when there is no window (tests).
    std::function<void()> request_attention;
    std::function<std::optional<bool>()> main_window_focused;
    // Keeps a start-up thread that ends by itself; the exit waits for it briefly.
    std::function<void(std::thread)> keep;
    // Adds a worker's stop to the exit's worker stops (which run before the stop steps).
    std::function<void(WorkerStop, std::string, std::function<void()>)> stop_worker;

    bool has_window() const { return static_cast<bool>(request_attention); }
};

struct Install {
    std::string_view name;
    void (*commands)(CommandTable&) = nullptr;
    void (*reactions)() = nullptr;
    void (*start)(Installer&) = nullptr;
};

}  // namespace klv::dispatch
