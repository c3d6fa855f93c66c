#pragma once
// The one exit routine that stops every kind of outside work the application started (ssh, curl
// and scp children, terminals, tunnels, transfers, recordings, external edits, the AI control
// server, remote desktop sessions), so that no child outlives the window and nothing is left half
// written. It runs when the event loop exits and before a restart into an update.
//
// The routine's order is fixed by its stages. The child-process registry (child_cancel) is
// stopped by the routine itself; every other subsystem adds its stop step for its stage when it
// is built, with add_stop_step, typically from its own start-up code. A step looks up its manager
// in the registry at the moment of the call and does nothing when it is not registered.
//
// Module klv_shutdown (src/app/shutdown/): `shutdown_children` and `shutdown::add_stop_step`, where
// each subsystem adds its stop step in the fixed stage order.

#include <chrono>
#include <functional>
#include <string>

#include "app/dispatch/state_registry.hpp"

namespace klv::shutdown {

// The stages, in the order the routine runs them.
enum class Stage {
    ftp_transfers,    // set ftp_manager::SHUTTING_DOWN
    sftp_sessions,    // set (creating it when missing) sftp_manager::SHUTTING_DOWN
    remote_streams,   // raise the cancel flag of every streamed remote run
    child_processes,  // child_cancel: the shutdown flag, then every registered flag (built in)
    ai_control,       // AiControl: generation, server, approvals, tool calls, header files
    remote_desktop,   // ConnectManager: end every session, then the bounded wait
    app_state,        // AppState: PtyManager, then TunnelManager, then TransferManager
    recordings,       // SessionRecordings: move every entry out, finish each outside the lock
    external_edits,   // ExternalEdits::clear
};

// The longest the routine waits for the steps that ask to be waited for, and how often it checks.
inline constexpr std::chrono::milliseconds kWaitLimit{1000};
inline constexpr std::chrono::milliseconds kWaitInterval{20};

using StopStep = std::function<void(const dispatch::StateRegistry&)>;
// True while the work a step ended is still winding down.
using StillRunning = std::function<bool(const dispatch::StateRegistry&)>;

// Adds a stop step to its stage; steps of one stage run in the order they were added. When
// `still_running` is given, the routine then waits until it answers false, at most kWaitLimit
// from the end of the step, checking every kWaitInterval; at the deadline it gives up silently.
// Safe from any thread.
void add_stop_step(Stage stage, std::string name, StopStep step, StillRunning still_running = {});

namespace testing {
// Forgets every added step.
void clear_steps();
}  // namespace testing

}  // namespace klv::shutdown

namespace klv {

// Stops all child work in stage order on the calling thread and writes "child processes
// stopped" at INFO. Never fails: a step that throws is logged at WARN and the next one runs.
// Running it again is harmless. The caller (the exit handler) logs "application exit" first.
void shutdown_children(const dispatch::StateRegistry& states);

}  // namespace klv
