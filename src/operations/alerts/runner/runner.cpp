#include "operations/alerts/runner/runner.hpp"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "models/environment.hpp"
#include "models/record_redaction.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "policy/effective.hpp"
#include "runbooks/scheduler/job.hpp"
#include "runbooks/scheduler/run.hpp"
#include "runbooks/substitution.hpp"
#include "runbooks/telemetry_hook.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"

namespace klv::alert_runbooks {
namespace {

using operations::alerts::OperatorAlert;
using runbook_scheduler::Denial;
using runbooks::RunbookPreview;

constexpr std::string_view kEvent = "operator-alerts-changed";
constexpr std::string_view kLastRun =
    "SELECT MAX(r.started_at) FROM runbook_runs r\n"
    "         JOIN operator_alerts a ON a.id = r.alert_id\n"
    "         WHERE r.trigger = ?1 AND r.server_id = ?2 AND a.rule_id = ?3";

bool admitted_or_open(const OperatorAlert& a) {
    return !a.acknowledged_at && !a.maintenance_window_id;
}

std::string choice(const policy::EffectivePolicy& policy, std::string_view key,
                   std::string_view fallback) {
    if (const auto* entry = policy.entry(key))
        if (const auto* c = std::get_if<policy::PolicyValue::Choice>(&entry->value.v))
            return c->value;
    return std::string(fallback);
}

// True when the rule ran (or was refused) on the server within its interval.
std::expected<bool, Error> ran_recently(sqlite::Connection& c, const OperatorAlert& alert,
                                        std::uint32_t interval_minutes,
                                        clock::Wall::time_point now) {
    auto q = c.prepare(kLastRun);
    if (!q) return std::unexpected(q.error());
    if (auto b = q->bind(1, std::string("alert")); !b) return std::unexpected(b.error());
    if (auto b = q->bind(2, alert.server_id); !b) return std::unexpected(b.error());
    if (auto b = q->bind(3, alert.rule_id); !b) return std::unexpected(b.error());
    auto has = q->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return false;
    auto last = q->row().optional_text_at(0, "started_at");
    if (!last) return std::unexpected(last.error());
    if (!*last) return false;
    auto at = rfc3339::parse(**last);
    if (!at) return false;
    return now - *at < std::chrono::minutes(interval_minutes);
}

models::StepResult refusal_result(std::string_view reason) {
    models::StepResult r;
    r.name = "Automatic run";
    r.stderr_text = std::string(reason);
    r.exit_code = -1;
    r.status = "skipped";
    return r;
}

// The gates of one alert's run, in their order; the preview of an admitted run.
std::expected<std::pair<models::Server, RunbookPreview>, std::string> gates(
    sqlite::Connection& c, const OperatorAlert& alert, std::string_view runbook_id) {
    const auto policy = policy::current(c);
    if (auto ok = runbook_scheduler::check_run_gates(policy); !ok)
        return std::unexpected(Denial::from_error(std::move(ok.error())).reason);
    auto server = runbook_scheduler::server_gate(c, policy, alert.server_id);
    if (!server) return std::unexpected(std::move(server.error()));
    const bool production = environment::is_production(server->environment);
    if (production &&
        choice(policy, "execution.alert_runbooks", "except_production") != "all_servers")
        return std::unexpected(std::string(
            "production servers are not run automatically unless the organization's policy "
            "allows it"));
    auto preview = runbooks::preview_saved(c, runbook_id, std::nullopt);
    if (!preview) return std::unexpected(Denial::from_error(std::move(preview.error())).reason);
    if (auto refused = unattended_refusal(view_of(*preview))) return std::unexpected(*refused);
    if (auto hosts =
            runbooks::require_target_hosts(*preview, std::span<const models::Server>(&*server, 1));
        !hosts)
        return std::unexpected(Denial::from_error(std::move(hosts.error())).reason);
    const auto approval = policy.runbook_approval();
    if (approval == policy::RunbookApproval::all ||
        (approval == policy::RunbookApproval::production && production))
        return std::unexpected(std::string(
            "approval required: this run needs a second person's approval; run it from the alert "
            "to request one"));
    return std::pair{std::move(*server), std::move(*preview)};
}

Decision decide(runbook_scheduler::SchedulerHost& host, sqlite::Connection& c,
                const OperatorAlert& alert, clock::Wall::time_point now) {
    if (!admitted_or_open(alert)) return Skip{};
    auto rule = operations::alerts::get_alert_rule(c, alert.rule_id);
    if (!rule || !rule->runbook || rule->runbook->mode != "auto") return Skip{};
    if (host.is_locked()) return Skip{};
    auto recent = ran_recently(c, alert, rule->runbook->interval_minutes, now);
    if (!recent || *recent) return Skip{};
    const std::string& runbook_id = rule->runbook->runbook_id;
    auto admitted = gates(c, alert, runbook_id);
    if (!admitted) return Refuse{std::move(admitted.error())};
    auto& [server, preview] = *admitted;
    AlertRun run;
    run.alert_id = alert.id;
    run.rule_id = alert.rule_id;
    run.server_id = alert.server_id;
    run.runbook_id = runbook_id;
    run.target = std::move(server);
    run.steps = runbook_scheduler::plan_steps(preview.steps);
    run.variables = runbooks::shown_values(preview.spec, preview.run_values);
    run.roll_back = preview.spec.on_failure == models::OnFailure::rollback;
    if (runbooks::uses_secrets(preview.spec)) run.preview = std::move(preview);
    return run;
}

void execute(runbook_scheduler::SchedulerHost& host, SharedDatabase& db, const AlertRun& run,
             clock::Clock& clock) {
    runbook_scheduler::JobPlan plan;
    if (auto steps = runbook_scheduler::steps_to_run(run.steps, run.preview); steps)
        plan.steps = std::move(*steps);
    else
        plan.steps = std::unexpected(steps.error().message());
    plan.variables = run.variables;
    plan.roll_back = run.roll_back;
    if (run.preview) plan.shown = run.preview->steps;
    plan.database = &db;
    auto outcome = runbook_scheduler::run_target(host, plan, run.target, false);
    for (auto& r : outcome.steps)
        r = redaction::redact_step_result(std::move(r));
    {
        auto c = db.lock();
        (void)database::finish_runbook_run(*c, run.run_id, outcome.status,
                                           runbook_scheduler::stamp(clock.wall_now()),
                                           outcome.steps);
        runbook_telemetry::run_outcome(*c, outcome.status);
    }
    std::optional<std::string> detail;
    if (!outcome.not_rolled_back.empty())
        detail = fmt::format("not rolled back: {}", fmt::join(outcome.not_rolled_back, ", "));
    audit(run.alert_id, run.rule_id, run.server_id, run.runbook_id, run.run_id, outcome.status,
          detail);
    (void)dispatch::page_events::emit(kEvent);
}

}  // namespace

UnattendedView view_of(const RunbookPreview& preview) {
    UnattendedView view;
    view.valid = preview.valid;
    view.unresolved = preview.unresolved_variables;
    for (const auto& s : preview.spec.steps)
        view.steps.push_back({s.name, s.requires_confirmation});
    view.auto_safe = preview.spec.auto_safe;
    for (const auto& s : preview.steps) {
        UnattendedView::PreviewStep p{s.name, s.command, s.destructive, std::nullopt};
        if (s.rollback)
            p.rollback = UnattendedView::Rollback{s.rollback->command, s.rollback->destructive};
        view.preview_steps.push_back(std::move(p));
    }
    return view;
}

Result<std::string> record(sqlite::Connection& c, const OperatorAlert& alert,
                           std::string_view runbook_id, clock::Wall::time_point at,
                           std::string_view status,
                           const std::vector<models::StepResult>& results) {
    models::RunbookRun row;
    row.id = uuid_v4();
    row.runbook_id = std::string(runbook_id);
    row.server_id = alert.server_id;
    row.started_at = runbook_scheduler::stamp(at);
    if (status != "running") row.ended_at = row.started_at;
    row.status = std::string(status);
    row.results = results;
    row.trigger = "alert";
    row.alert_id = alert.id;
    if (auto st = database::insert_runbook_run(c, row); !st) return std::unexpected(st.error());
    return row.id;
}

void warn_unrecorded(const Error& error) {
    startup_report::warn("could not record an automatic runbook run: " + error.display());
}

void audit(std::string_view alert_id, std::string_view rule_id, std::string_view server_id,
           std::string_view runbook_id, std::string_view run_id, std::string_view status,
           std::optional<std::string_view> detail) {
    std::string text = fmt::format("trigger=alert alert={} rule={} run={} status={}", alert_id,
                                   rule_id, run_id, status);
    if (detail) text += fmt::format(": {}", *detail);
    audit_log::AuditEvent event(audit_log::AuditAction::kRunbookAlertRun);
    event.outcome = status == "success"  ? audit_log::AuditOutcome::ok
                    : status == "denied" ? audit_log::AuditOutcome::denied
                                         : audit_log::AuditOutcome::failed;
    event.fixed_outcome = event.outcome;
    event.server_id = std::string(server_id);
    event.target = std::string(runbook_id);
    event.detail = std::move(text);
    audit_log::writer::emit(std::move(event));
}

void run_batch(runbook_scheduler::SchedulerHost& host, SharedDatabase& db,
               const std::vector<OperatorAlert>& alerts, clock::Clock& clock) {
    std::vector<AlertRun> queue;
    bool touched = false;
    {
        auto c = db.lock();
        const auto now = clock.wall_now();
        for (const auto& alert : alerts) {
            auto decision = decide(host, *c, alert, now);
            if (auto* run = std::get_if<AlertRun>(&decision)) {
                auto id = record(*c, alert, run->runbook_id, now, "running", {});
                if (!id) {
                    warn_unrecorded(id.error());
                    continue;
                }
                run->run_id = std::move(*id);
                queue.push_back(std::move(*run));
                touched = true;
            } else if (auto* refused = std::get_if<Refuse>(&decision)) {
                auto rule = operations::alerts::get_alert_rule(*c, alert.rule_id);
                const std::string runbook_id =
                    rule && rule->runbook ? rule->runbook->runbook_id : "";
                const std::string reason = redaction::redact(refused->reason);
                auto id = record(*c, alert, runbook_id, now, "denied", {refusal_result(reason)});
                std::string run_id = "unrecorded";
                if (id)
                    run_id = std::move(*id);
                else
                    warn_unrecorded(id.error());
                audit(alert.id, alert.rule_id, alert.server_id, runbook_id, run_id, "denied",
                      reason);
                touched = true;
            }
        }
    }
    if (touched) (void)dispatch::page_events::emit(kEvent);
    for (const auto& run : queue)
        execute(host, db, run, clock);
}

void spawn(dispatch::AppHandle app, std::vector<OperatorAlert> alerts, clock::Clock& clock) {
    std::erase_if(alerts, [](const OperatorAlert& a) { return !admitted_or_open(a); });
    if (alerts.empty() || !app.states) return;
    auto state = app.states->get<AppState>();
    if (!state) return;
    std::shared_ptr<runbook_scheduler::SchedulerHost> host =
        app.states->get<runbook_scheduler::AppHost>();
    if (!host) host = std::make_shared<runbook_scheduler::AppHost>(app, nullptr, clock);
    auto started =
        threads::spawn("alert-runbook", [host, state, alerts = std::move(alerts), &clock] {
            run_batch(*host, state->db, alerts, clock);
        });
    if (!started) {
        startup_report::warn("could not start an automatic runbook run: " +
                             started.error().display());
        return;
    }
    started->detach();
}

}  // namespace klv::alert_runbooks
