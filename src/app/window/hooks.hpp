#pragma once
// What the window-level commands reach outside their own module: the audit log, the
// organisation policy, the health monitor and the tray, which are built separately. The start-up
// wiring installs one `Hooks` value for the process; a hook left empty means the service does not
// exist in this build: no policy refuses, no cap applies, nothing is audited, woken or refreshed.
//
// Wiring, once the services exist:
//   hooks.audit = [](const window::AuditRecord& r) {
//       auto event = audit_log::AuditEvent(*audit_log::AuditAction::from_name(r.action));
//       event.detail = r.detail;
//       if (r.denied) event.fixed_outcome = audit_log::AuditOutcome::denied;
//       audit_log::writer::emit(std::move(event));
//   };
//   hooks.require_policy = [](database::Connection& c, std::string_view key) {
//       return policy::require_policy(c, key);
//   };
//   hooks.retention_cap_days = [](database::Connection& c) { return policy::retention_cap_days(c);
//   }; hooks.wake_health = [] { health_monitor::wake(); }; hooks.refresh_tray = [](bool
//   reread_recent) { tray::refresh_with(reread_recent); }; hooks.tray_labels = [] { auto l =
//   tray::labels(); return NoticeLabels{l.background_title,
//                                                                        l.background_body}; };
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::window {

// One audit event: no server, no target. `denied` gives the outcome denied, otherwise ok.
struct AuditRecord {
    std::string action;  // "settings.weakened", "policy.denied"
    bool denied = false;
    std::string detail;
    bool operator==(const AuditRecord&) const = default;
};

struct NoticeLabels {
    std::string background_title = "Kelvantrim is still running";
    std::string background_body =
        "Kelvantrim keeps running in the notification area. Click its icon, or start Kelvantrim "
        "again, to bring the window back; Quit Kelvantrim in the icon's menu exits.";
};

struct Hooks {
    std::function<void(const AuditRecord&)> audit;
    // The organisation policy: a refusal (policy.denied) or nothing.
    std::function<std::expected<void, DomainError>(database::Connection&, std::string_view key)>
        require_policy;
    // The organisation's retention cap in days, if any.
    std::function<std::optional<std::uint32_t>(database::Connection&)> retention_cap_days;
    std::function<void()> wake_health;
    // Rebuilds the tray menu; `reread_recent` asks it to re-read the recent servers.
    std::function<void(bool reread_recent)> refresh_tray;
    std::function<NoticeLabels()> tray_labels;
    // Shows a desktop notice (the shell's notify::send by default).
    std::function<Status(const std::string& title, const std::string& body)> notify;
    // The executable written into the start-at-login entry (/proc/self/exe by default).
    std::function<Result<std::string>()> executable;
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

}  // namespace klv::window
