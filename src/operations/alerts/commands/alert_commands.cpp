#include "operations/alerts/commands/alert_commands.hpp"

#include <charconv>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "audit_log/outcome.hpp"
#include "base/local_time/local_time.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/alerts/commands/delivery_commands.hpp"
#include "operations/alerts/maintenance.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "operations/alerts/runner/runner.hpp"
#include "operations/health/wake.hpp"
#include "operations/history_retention/history_retention.hpp"
#include "policy/effective.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/scheduler/host.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"

namespace klv::commands::alerts {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;
using operations::alerts::AlertRule;
using operations::alerts::AlertRuleInput;

// A linked runbook must preview as it would run: the id as the operator wrote it, refused on
// "runbook" with the preview's own message.
std::expected<void, DomainError> default_link_check(database::Connection& c,
                                                    const std::string& runbook_id) {
    auto runbook = database::get_runbook(c, runbook_id);
    if (!runbook) {
        if (runbook.error().find("sqlite"))
            return std::unexpected(DomainError::internal(runbook.error()));
        return std::unexpected(DomainError::validation("runbook", kNoRunbook));
    }
    auto preview = klv::runbooks::preview_saved(c, runbook_id, std::nullopt);
    if (preview) return {};
    if (preview.error().code() == "internal.unexpected") return std::unexpected(preview.error());
    return std::unexpected(DomainError::validation("runbook", preview.error().message()));
}

std::mutex& link_mutex() {
    static std::mutex m;
    return m;
}
LinkCheck& installed_link_check() {
    static LinkCheck check;
    return check;
}

LinkCheck current_link_check() {
    std::lock_guard lock(link_mutex());
    const LinkCheck& check = installed_link_check();
    return check ? check : LinkCheck(default_link_check);
}

std::string threshold_text(double v) {
    char buffer[400];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", v);
    return std::string(buffer, end);
}

std::string rule_detail(const AlertRuleInput& input) {
    std::string detail = fmt::format(
        "{} {} {} · {} · {}", input.metric, input.comparison, threshold_text(input.threshold),
        input.server_id ? "one server" : "all servers", input.enabled ? "on" : "off");
    if (input.runbook)
        detail += fmt::format(" · runbook {} ({})", input.runbook->runbook_id, input.runbook->mode);
    return detail;
}

std::string window_detail(const maintenance::MaintenanceWindowInput& input) {
    return fmt::format(
        "{} · {} · {}", input.server_id ? "one server" : "folder",
        std::holds_alternative<maintenance::OnceSchedule>(input.schedule) ? "once" : "weekly",
        input.pause_runbooks ? "pauses scheduled runbooks" : "alerts only");
}

std::expected<bool, DomainError> server_exists(database::Connection& c, const std::string& id) {
    auto stmt = c.prepare("SELECT EXISTS(SELECT 1 FROM servers WHERE id = ?1)");
    if (!stmt) return std::unexpected(DomainError::internal(stmt.error()));
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(DomainError::internal(b.error()));
    if (auto s = stmt->step(); !s) return std::unexpected(DomainError::internal(s.error()));
    return stmt->column_int64(0) != 0;
}

DomainError rule_refusal(const Error& error) {
    if (auto field = operations::alerts::refused_field(error))
        return DomainError::validation(*field, error.message());
    return DomainError::internal(error);
}

std::expected<AlertRule, DomainError> save_rule(AppState& state,
                                                const dispatch::StateRegistry& states,
                                                const clock::Clock& clock,
                                                const AlertRuleInput& input) {
    const auto now = clock.wall_now();
    AuditEvent event = AuditEvent(AuditAction::kAlertRuleSave).with_detail(rule_detail(input));
    event.server_id = input.server_id;
    event.target = input.id;
    redaction::wait_for_preload();
    auto result = [&]() -> std::expected<AlertRule, DomainError> {
        auto db = state.db.lock();
        if (input.runbook) {
            KLV_TRY(current_link_check()(*db, input.runbook->runbook_id));
            // A rule that starts its runbook by itself passes the unattended gates when saved,
            // so that its refusal shows beside the runbook choice and not only in the run list.
            if (input.runbook->mode == "auto") {
                KLV_TRY(runbook_scheduler::check_run_gates(policy::current(*db)));
                auto preview =
                    klv::runbooks::preview_saved(*db, input.runbook->runbook_id, std::nullopt);
                if (!preview)
                    return std::unexpected(
                        DomainError::validation("runbook", preview.error().message()));
                if (auto reason =
                        alert_runbooks::unattended_refusal(alert_runbooks::view_of(*preview)))
                    return std::unexpected(DomainError::validation(
                        "runbook",
                        fmt::format("This runbook cannot run automatically: {}.", *reason)));
            }
        }
        if (auto refused = operations::alerts::validate_alert_rule(input))
            return std::unexpected(rule_refusal(*refused));
        if (input.server_id && !KLV_TRY(server_exists(*db, *input.server_id)))
            return std::unexpected(
                DomainError::validation("server_id", "the server does not exist"));
        auto saved = operations::alerts::save_alert_rule(*db, input, now);
        if (!saved) return std::unexpected(rule_refusal(saved.error()));
        return std::move(*saved);
    }();
    if (result) {
        health_monitor::wake(states);
        event.target = result->id;
    }
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> delete_rule(AppState& state, const dispatch::StateRegistry& states,
                                             const std::string& id) {
    AuditEvent event = AuditEvent(AuditAction::kAlertRuleDelete).with_target(id);
    auto result = [&]() -> std::expected<void, DomainError> {
        auto db = state.db.lock();
        auto stmt = db->prepare("DELETE FROM alert_rules WHERE id=?1");
        if (!stmt) return std::unexpected(DomainError::internal(stmt.error()));
        if (auto b = stmt->bind(1, id); !b)
            return std::unexpected(DomainError::internal(b.error()));
        if (auto r = stmt->run(); !r) return std::unexpected(DomainError::internal(r.error()));
        return {};
    }();
    if (result) health_monitor::wake(states);
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<std::vector<AlertRule>, DomainError> list_rules(AppState& state) {
    auto db = state.db.read();
    auto rules = operations::alerts::alert_rules(*db);
    if (!rules) return std::unexpected(DomainError::internal(rules.error()));
    return std::move(*rules);
}

std::expected<std::vector<maintenance::MaintenanceWindow>, DomainError> list_windows(
    AppState& state, const clock::Clock& clock) {
    auto db = state.db.read();
    const auto now = clock.wall_now();
    auto windows = maintenance::list(*db);
    if (!windows) return std::unexpected(DomainError::internal(windows.error()));
    const local_time::Zone& zone = local_time::local_zone();
    for (auto& w : *windows)
        w.active = maintenance::is_active(w.schedule, now, zone);
    return std::move(*windows);
}

std::expected<maintenance::MaintenanceWindow, DomainError> save_window(
    AppState& state, const clock::Clock& clock, const maintenance::MaintenanceWindowInput& input) {
    AuditEvent event =
        AuditEvent(AuditAction::kMaintenanceWindowSave).with_detail(window_detail(input));
    event.server_id = input.server_id;
    event.target = input.id;
    // The stored name is masked; the preload of known secrets is waited for before the lock.
    redaction::wait_for_preload();
    auto result = [&]() -> std::expected<maintenance::MaintenanceWindow, DomainError> {
        auto db = state.db.lock();
        auto saved = maintenance::save(*db, input, clock.wall_now());
        if (!saved)
            return std::unexpected(
                DomainError::validation("maintenance_window", saved.error().message()));
        return std::move(*saved);
    }();
    if (result) event.target = result->id;
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> delete_window(AppState& state, const std::string& id) {
    AuditEvent event = AuditEvent(AuditAction::kMaintenanceWindowDelete).with_target(id);
    auto result = [&]() -> std::expected<void, DomainError> {
        auto db = state.db.lock();
        if (auto r = maintenance::delete_window(*db, id); !r)
            return std::unexpected(DomainError::internal(r.error()));
        return {};
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<std::vector<operations::alerts::OperatorAlert>, DomainError> list_alerts(
    AppState& state, const clock::Clock& clock, std::optional<std::int64_t> limit) {
    auto db = state.db.lock();
    if (auto pruned = history_retention::prune_history(*db, clock); !pruned)
        return std::unexpected(DomainError::internal(pruned.error()));
    auto list = operations::alerts::alerts(*db, limit.value_or(200));
    if (!list) return std::unexpected(DomainError::internal(list.error()));
    return std::move(*list);
}

std::expected<void, DomainError> acknowledge(AppState& state, const clock::Clock& clock,
                                             const std::string& id) {
    auto db = state.db.lock();
    auto stmt = db->prepare("UPDATE operator_alerts SET acknowledged_at=?2 WHERE id=?1");
    if (!stmt) return std::unexpected(DomainError::internal(stmt.error()));
    const std::string at =
        time::format_rfc3339(clock.wall_now(), time::Fraction::kAuto, time::Offset::kPlusZero);
    if (auto b = stmt->bind(1, id); !b) return std::unexpected(DomainError::internal(b.error()));
    if (auto b = stmt->bind(2, at); !b) return std::unexpected(DomainError::internal(b.error()));
    if (auto r = stmt->run(); !r) return std::unexpected(DomainError::internal(r.error()));
    return {};
}

}  // namespace

void set_link_check(LinkCheck check) {
    std::lock_guard lock(link_mutex());
    installed_link_check() = std::move(check);
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    clock::Clock* c = &clock;
    register_delivery_commands(table);
    table.add("operator_alerts_list",
              [c](AppState& state, dispatch::Arg<"limit", std::optional<std::int64_t>> limit) {
                  return list_alerts(state, *c, *limit);
              });
    table.add("operator_alert_acknowledge",
              [c](AppState& state, dispatch::Arg<"id", std::string> id) {
                  return acknowledge(state, *c, *id);
              });
    table.add("alert_rules_list", [](AppState& state) { return list_rules(state); });
    table.add("alert_rule_save", [c](AppState& state, dispatch::AppHandle app,
                                     dispatch::Arg<"input", AlertRuleInput> input) {
        return save_rule(state, *app.states, *c, *input);
    });
    table.add("alert_rule_delete",
              [](AppState& state, dispatch::AppHandle app, dispatch::Arg<"id", std::string> id) {
                  return delete_rule(state, *app.states, *id);
              });
    table.add("maintenance_windows_list", [c](AppState& state) { return list_windows(state, *c); });
    table.add(
        "maintenance_window_save",
        [c](AppState& state, dispatch::Arg<"input", maintenance::MaintenanceWindowInput> input) {
            return save_window(state, *c, *input);
        });
    table.add("maintenance_window_delete",
              [](AppState& state, dispatch::Arg<"id", std::string> id) {
                  return delete_window(state, *id);
              });
}

}  // namespace klv::commands::alerts
