#pragma once
// What other subsystems do when the workspace locks, unlocks or is reset. Each subsystem adds its
// reaction for its stage from its own folder (beside its register_commands); the stages run in
// the order of their enumeration, the steps of one stage in the order they were added. A
// subsystem that is not part of the build adds nothing, so there is nothing of it to end, nudge
// or wipe.
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "store/database.hpp"

namespace klv::commands::app_lock::reactions {

// The workspace was locked (by the user, the idle timeout or the tray), without any app-lock
// mutex held.
enum class Engaged {
    remote_desktop,  // end every remote-desktop session with the reason "app_locked"
    ai_control,      // end the AI control's full-access grant ("workspace locked")
    sync_setup,      // drop a sync set-up that awaits confirmation
    sync_worker,     // nudge the sync worker
    tray,            // refresh the tray menu
};

// An unlock succeeded.
enum class Unlocked {
    runbook_scheduler,  // wake the scheduler so it re-evaluates due runs at once
    sync_worker,        // nudge the sync worker
    tray,               // refresh the tray menu
};

// The app lock was reset (after the device's secrets were wiped).
enum class Reset {
    remote_desktop,  // end every remote-desktop session with the reason "app_lock_reset"
    window_policy,   // apply the window capture policy again
    ai_control,      // AI Control off, its cached token and key forgotten, permissions dropped
};

// The reset's wipe of this device's secrets, by the subsystems that keep them. Each stage may
// give references to delete and a step to run once they are deleted; any failure ends the wipe.
enum class Wiped {
    mcp_registry,  // "mcp::<id>" of every registered outside MCP server
    sync_device,   // the sync keys folder must be found; sync is turned off afterwards
    identities,    // the identities' password references
};
// (The stored proxy passwords are wiped by the reset itself: the proxy tunnels lie below it.)

using Reaction = std::function<void()>;

struct WipeStep {
    // References found outside the database, before the database lock is taken.
    std::function<Result<std::vector<std::string>>()> outside;
    // References found in the database, under its lock.
    std::function<Result<std::vector<std::string>>(database::Connection&)> stored;
    // Runs once every reference is deleted.
    std::function<Status()> after;
};

void add(Engaged stage, std::string name, Reaction reaction);
void add(Unlocked stage, std::string name, Reaction reaction);
void add(Reset stage, std::string name, Reaction reaction);
void add(Wiped stage, std::string name, WipeStep step);

// Runs the reactions of one event in stage order. A reaction that throws is logged at WARN and
// the next one runs.
void run_engaged();
void run_unlocked();
void run_reset();

// The wipe's steps in stage order.
std::vector<WipeStep> wipe_steps();

// Forgets every reaction (tests; a desktop start adds them again).
void clear();

}  // namespace klv::commands::app_lock::reactions
