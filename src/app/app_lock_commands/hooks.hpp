#pragma once
// What the app-lock commands and watchers reach outside their own module: the page (events), the
// audit log, and the services of subsystems that are built separately (remote desktop, AI
// control, sync, tray, runbook scheduler, window policy, MCP registry, identities, proxy
// passwords). The start-up wiring installs one `Hooks` value for the process; a hook left empty
// means that the service does not exist in this build and its step is skipped: there is nothing
// of it to end, nudge or wipe.
//
// Wiring, once the services exist:
//   hooks.audit = [](const LockAudit& a) {
//       auto event = audit_log::AuditEvent(*audit_log::AuditAction::from_name(a.action));
//       event.occurred_at = a.occurred_at;
//       event.detail = a.detail;
//       if (a.fixed_denied) event.fixed_outcome = audit_log::AuditOutcome::denied;
//       if (a.error) audit_log::observe<void>(std::move(event), std::unexpected(*a.error));
//       else audit_log::observe<void>(std::move(event), {});
//   };
//   hooks.emit = [&app](std::string_view name, const nlohmann::json& payload) {
//       return app.emit(name, payload);
//   };

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::app_lock {

// One audited app-lock command: the event built before the command acted and the command's
// result (no error on success). The audit log completes the detail from the error's code and
// takes the outcome from the error's classification unless `fixed_denied` is set.
struct LockAudit {
    std::string action;  // "app_lock.configure", "app_lock.unlock", ...
    time::Clock::time_point occurred_at;
    std::optional<std::string> detail;
    bool fixed_denied = false;
    std::optional<DomainError> error;
};

struct Hooks {
    // Sends an event to every window of the page.
    std::function<Status(std::string_view name, const nlohmann::json& payload)> emit;
    std::function<void(const LockAudit&)> audit;

    // Side effects of locking and unlocking.
    std::function<void(std::string_view reason)> end_remote_desktop;  // Inner::end_all
    std::function<void(std::string_view reason)> end_ai_full_access;  // AiControl
    std::function<void()> clear_pending_sync;                         // commands::sync
    std::function<void()> nudge_sync;                                 // sync_worker::nudge
    std::function<void()> refresh_tray;                               // tray::request_refresh
    std::function<void()> wake_runbook_scheduler;                     // runbook_scheduler::wake
    std::function<void()> apply_window_policy;                        // window_policy

    // What the reset wipes besides the fixed references.
    std::function<Result<std::vector<std::string>>()> mcp_profile_ids;  // mcp_client registry
    std::function<Result<std::vector<std::string>>(database::Connection&)> identity_refs;
    std::function<Result<std::vector<std::string>>(database::Connection&)> proxy_refs;
    std::function<Result<std::filesystem::path>()> sync_keys_dir;
    std::function<Status(const std::filesystem::path&)> forget_sync_device;
};

// Replaces the process's hooks; returns the previous ones.
Hooks install_hooks(Hooks hooks);
// A copy of the installed hooks.
Hooks hooks();

// Installs hooks for one scope (tests) and restores the previous ones after.
class ScopedHooks {
  public:
    explicit ScopedHooks(Hooks hooks) : previous_(install_hooks(std::move(hooks))) {}
    ~ScopedHooks() { install_hooks(std::move(previous_)); }
    ScopedHooks(const ScopedHooks&) = delete;
    ScopedHooks& operator=(const ScopedHooks&) = delete;

  private:
    Hooks previous_;
};

}  // namespace klv::commands::app_lock
