#pragma once
// The route of every page call to the command table: the lock gate looks first and refuses
// everything outside a short allow-list while the workspace is locked (or before AppState is
// registered); the dispatcher finds the command by its exact name and runs its handler as a task
// on the runtime: on the pool, on a thread of its own for a blocking command, inline on the
// delivering thread for a synchronous one (command_table.hpp says how to choose); the handler's
// result goes back through the call's reply. The commands the gate lets through while locked run
// on the waiting lane unless they were added synchronous, so that they answer while every pool
// thread is busy.
//
// The window shell wires it as:
//   auto gate = dispatch::locked_gate(std::make_shared<dispatch::Dispatcher>(
//       std::move(table), registry));
//   if (!gate(std::move(call))) answer the page with dispatch::not_found_message(name);
// Both run on the thread that delivers the calls and never block there: the gate only reads the
// lock flag, the dispatcher only moves the call into a task (or runs a synchronous command,
// which never blocks). The reply may come from a runtime thread; the shell posts it back to its
// own thread.

#include <array>
#include <functional>
#include <memory>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/dispatch/state_registry.hpp"

namespace klv::dispatch {

// The commands that pass the gate while the workspace is locked, in this order.
inline constexpr std::array<std::string_view, 10> LOCKED_ALLOWED_COMMANDS = {
    "app_lock_state",
    "app_lock_touch",
    "app_lock_engage",
    "app_lock_unlock",
    "app_lock_unlock_biometric",
    "app_lock_biometric_status",
    "app_lock_reset",
    "settings_get",
    "tray_set_labels",
    "ai_control_revoke_full_access",
};

bool is_locked_allowed(std::string_view name);

class Dispatcher {
  public:
    // Takes the finished table; `runtime` defaults to the process-wide one.
    Dispatcher(CommandTable table, StateRegistry& states, Runtime* runtime = nullptr);

    // True when the call was handled (its reply follows from a task, or has been sent already
    // for a synchronous command); false, without touching the reply, when the table has no
    // command of exactly that name.
    bool operator()(Call call) const;

    // Where a call of this command runs: its table kind, with the lock screen's commands moved
    // off the pool.
    CommandKind kind_of(std::string_view name) const;

    const CommandTable& table() const { return table_; }
    StateRegistry& states() const { return states_; }

  private:
    CommandTable table_;
    StateRegistry& states_;
    Runtime* runtime_;
};

using CallHandler = std::function<bool(Call)>;

// The handler the shell calls for every call to the table. A refused call is answered at once
// with the app.locked error (its context naming the command) and reported as handled.
CallHandler locked_gate(std::shared_ptr<const Dispatcher> dispatcher);

}  // namespace klv::dispatch
