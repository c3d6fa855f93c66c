#include "runbooks/scheduler/run.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/startup_report/startup_report.hpp"
#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "base/priority.hpp"
#include "base/random.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "models/environment.hpp"
#include "models/record_redaction.hpp"
#include "operations/worker_pool.hpp"
#include "runbooks/execution/approval_gate.hpp"
#include "runbooks/execution/approval_plan.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/plan_hash.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/invalidation.hpp"
#include "runbooks/substitution.hpp"
#include "runbooks/telemetry_hook.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"

namespace klv::runbook_scheduler {
namespace {

using runbook_schedules::RunbookSchedule;
using runbooks::RunbookPreview;

constexpr std::string_view kLocked = "Kelvantrim was locked during the run";

int approval_level(policy::RunbookApproval level) {
    switch (level) {
        case policy::RunbookApproval::off:
            return runbook_approval::kLevelOff;
        case policy::RunbookApproval::production:
            return runbook_approval::kLevelProduction;
        case policy::RunbookApproval::all:
            return runbook_approval::kLevelAll;
    }
    return runbook_approval::kLevelAll;
}

std::size_t failure_limit(const rolling::Rolling& plan, std::size_t targets) {
    std::optional<std::size_t> limit;
    if (plan.max_failure_percent) {
        auto share = static_cast<std::size_t>(
            (static_cast<std::uint64_t>(*plan.max_failure_percent) * targets + 99) / 100);
        limit = std::max<std::size_t>(share, 1);
        if (plan.max_failures) limit = std::min<std::size_t>(*limit, *plan.max_failures);
    } else if (plan.max_failures) {
        limit = *plan.max_failures;
    }
    return limit.value_or(1);
}

// The first status of this order that occurs decides a run's overall status.
std::string overall_status(const std::vector<std::pair<std::string, std::string>>& summary) {
    static constexpr std::string_view kOrder[] = {
        "rollback_failed", "failure", "cancelled", "denied", "rolled_back", "success", "missed"};
    for (auto status : kOrder)
        for (const auto& [label, s] : summary)
            if (s == status) return std::string(status);
    return "success";
}

void insert_ignoring(sqlite::Connection& c, const models::RunbookRun& row) {
    (void)database::insert_runbook_run(c, row);
}

}  // namespace

std::string stamp(clock::Wall::time_point t) {
    return time::format_rfc3339(std::chrono::time_point_cast<time::Clock::duration>(
                                    std::chrono::floor<std::chrono::seconds>(t)),
                                time::Fraction::kNone, time::Offset::kZ);
}

models::RunbookRun run_record(std::string_view runbook_id, std::string_view server_id,
                              std::string_view schedule_id, std::string_view trigger,
                              std::string_view started, std::string_view status,
                              std::vector<models::StepResult> results,
                              std::optional<std::string> ended) {
    models::RunbookRun row;
    row.id = uuid_v4();
    row.runbook_id = std::string(runbook_id);
    row.server_id = std::string(server_id);
    row.started_at = std::string(started);
    row.ended_at = std::move(ended);
    row.status = std::string(status);
    row.results = std::move(results);
    row.trigger = std::string(trigger);
    row.schedule_id = std::string(schedule_id);
    return row;
}

void target_audit(std::string_view runbook_id, std::string_view server_id,
                  std::string_view schedule_id, std::string_view trigger, std::string_view status,
                  std::optional<std::string_view> message) {
    std::string detail =
        fmt::format("trigger={} schedule={} status={}", trigger, schedule_id, status);
    if (message) detail += fmt::format("; {}", *message);
    audit_log::AuditEvent event(audit_log::AuditAction::kRunbookScheduleRun);
    event.outcome = status == "denied"    ? audit_log::AuditOutcome::denied
                    : status == "success" ? audit_log::AuditOutcome::ok
                                          : audit_log::AuditOutcome::failed;
    event.fixed_outcome = event.outcome;
    event.server_id = std::string(server_id);
    event.target = std::string(runbook_id);
    event.detail = std::move(detail);
    audit_log::writer::emit(std::move(event));
}

std::vector<models::RunbookStep> plan_steps(
    const std::vector<runbooks::RunbookPreviewStep>& steps) {
    std::vector<models::RunbookStep> out;
    out.reserve(steps.size());
    for (const auto& p : steps) {
        models::RunbookStep s;
        s.name = p.name;
        s.command = p.command;
        s.requires_confirmation = p.requires_confirmation;
        s.success_pattern = p.success_pattern;
        s.failure_pattern = p.failure_pattern;
        if (p.rollback) s.rollback = p.rollback->command;
        s.timeout_seconds = p.timeout_seconds;
        s.id = p.id;
        s.when = p.when;
        s.continue_on_error = p.continue_on_error;
        out.push_back(std::move(s));
    }
    return out;
}

std::expected<std::vector<StepToRun>, DomainError> steps_to_run(
    const std::vector<models::RunbookStep>& steps, const std::optional<RunbookPreview>& preview,
    const vault::platform::SecretReader& read) {
    std::vector<StepToRun> out;
    out.reserve(steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        StepToRun s{steps[i], std::nullopt, std::nullopt};
        if (preview) {
            auto command =
                runbooks::command_to_run(preview->spec, preview->run_values, i, false, read);
            if (!command) return std::unexpected(std::move(command.error()));
            s.command = std::move(*command);
            if (steps[i].rollback) {
                auto rollback =
                    runbooks::command_to_run(preview->spec, preview->run_values, i, true, read);
                if (!rollback) return std::unexpected(std::move(rollback.error()));
                s.rollback = std::move(*rollback);
            }
        }
        out.push_back(std::move(s));
    }
    return out;
}

std::expected<PreparedRun, Denial> prepare(SchedulerHost& host, sqlite::Connection& c,
                                           const RunbookSchedule& schedule,
                                           std::string_view trigger, clock::Wall::time_point now) {
    auto policy = host.gate(c);
    if (!policy) return std::unexpected(Denial::from_error(std::move(policy.error())));
    if (auto gates = check_run_gates(*policy); !gates)
        return std::unexpected(Denial::from_error(std::move(gates.error())));
    auto preview = runbooks::preview_pinned(c, schedule.runbook_id, schedule.runbook_version_id,
                                            schedule.variables);
    if (!preview) return std::unexpected(Denial::from_error(std::move(preview.error())));
    if (runbook_schedules::plan_hash(*preview) != schedule.plan_hash) {
        (void)disable_for_change(c, schedule, now);
        return std::unexpected(Denial::validation(
            "runbook",
            "the runbook changed after this schedule was reviewed; the schedule is disabled until "
            "it is reviewed again"));
    }
    if (!preview->valid)
        return std::unexpected(Denial::validation(
            "variables", fmt::format("unresolved variables: {}",
                                     fmt::join(preview->unresolved_variables, ", "))));
    if (!runbook_schedules::confirmation_steps(*preview).empty() &&
        !schedule.allow_unattended_confirmations)
        return std::unexpected(Denial::validation(
            "allow_unattended_confirmations",
            "steps that ask for confirmation are not allowed to run unattended"));
    PreparedRun run;
    for (const auto& id : schedule.server_ids) {
        auto server = server_gate(c, *policy, id);
        if (!server) {
            run.skipped.emplace_back(id, std::move(server.error()));
        } else if (environment::is_production(server->environment) && !schedule.allow_production) {
            run.skipped.emplace_back(id, "production targets are not allowed by this schedule");
        } else {
            run.targets.push_back(std::move(*server));
        }
    }
    if (auto hosts = runbooks::require_target_hosts(*preview, run.targets); !hosts)
        return std::unexpected(Denial::from_error(std::move(hosts.error())));
    const auto purpose = runbook_approval::ApprovalPurpose::schedule(
        schedule.cron, schedule.allow_unattended_confirmations, schedule.allow_production);
    const auto plan = runbook_approval::ApprovalPlan::for_purpose(schedule.runbook_id, *preview,
                                                                  run.targets, purpose);
    if (auto approved = runbook_approval::require(c, approval_level(policy->runbook_approval()),
                                                  plan, runbook_approval::ApprovalUse::schedule);
        !approved)
        return std::unexpected(Denial::from_error(std::move(approved.error())));
    run.schedule_id = schedule.id;
    run.runbook_id = schedule.runbook_id;
    run.runbook_name = preview->spec.name;
    run.steps = plan_steps(preview->steps);
    run.variables = runbooks::shown_values(preview->spec, preview->run_values);
    run.rolling = schedule.rolling;
    run.roll_back = preview->spec.on_failure == models::OnFailure::rollback;
    run.trigger = std::string(trigger);
    run.started = now;
    if (runbooks::uses_secrets(preview->spec)) run.preview = std::move(*preview);
    return run;
}

void record_outcome_without_run(sqlite::Connection& c, const RunbookSchedule& schedule,
                                std::string_view trigger, clock::Wall::time_point now,
                                std::string_view status, std::string_view message) {
    const std::string at = stamp(now);
    for (const auto& server_id : schedule.server_ids) {
        insert_ignoring(c, run_record(schedule.runbook_id, server_id, schedule.id, trigger, at,
                                      status, {}, at));
        target_audit(schedule.runbook_id, server_id, schedule.id, trigger, status, message);
    }
    (void)runbook_schedules::record_last(c, schedule.id, at, status, std::string(message));
}

std::string execute(SchedulerHost& host, SharedDatabase& db, PreparedRun run, clock::Clock& clock) {
    const std::string started = stamp(run.started);
    std::vector<std::pair<std::string, std::string>> summary;
    {
        auto c = db.lock();
        for (const auto& [server, window] : run.paused) {
            const std::string reason = fmt::format("paused by maintenance window \"{}\"", window);
            insert_ignoring(*c, run_record(run.runbook_id, server.id, run.schedule_id, run.trigger,
                                           started, "missed", {}, started));
            target_audit(run.runbook_id, server.id, run.schedule_id, run.trigger, "missed", reason);
            summary.emplace_back(fmt::format("{} ({})", server.name, reason), "missed");
        }
        for (const auto& [server_id, reason] : run.skipped) {
            insert_ignoring(*c, run_record(run.runbook_id, server_id, run.schedule_id, run.trigger,
                                           started, "denied", {}, started));
            target_audit(run.runbook_id, server_id, run.schedule_id, run.trigger, "denied", reason);
            summary.emplace_back(server_id, "denied");
        }
    }

    JobPlan plan;
    if (auto steps = steps_to_run(run.steps, run.preview); steps)
        plan.steps = std::move(*steps);
    else
        plan.steps = std::unexpected(steps.error().message());
    plan.variables = run.variables;
    plan.roll_back = run.roll_back;
    if (run.preview) plan.shown = run.preview->steps;
    plan.database = &db;

    const std::size_t n = run.targets.size();
    const auto batches =
        rolling::batches(run.rolling ? std::optional(run.rolling->batch) : std::nullopt, n);
    const std::size_t limit = run.rolling ? failure_limit(*run.rolling, n) : 0;
    std::size_t failed = 0;
    std::optional<std::string> stop;
    std::size_t stopped_after = n;
    struct Done {
        std::size_t index;
        std::string server;
        std::string status;
    };
    std::vector<Done> done;

    for (std::size_t b = 0; b < batches.size(); ++b) {
        const auto [first, last] = batches[b];
        if (first >= last) continue;
        std::vector<std::pair<std::size_t, std::string>> items;  // target index, row id
        {
            auto c = db.lock();
            for (std::size_t i = first; i < last; ++i) {
                auto row = run_record(run.runbook_id, run.targets[i].id, run.schedule_id,
                                      run.trigger, started, "running", {}, std::nullopt);
                insert_ignoring(*c, row);
                items.emplace_back(i, row.id);
            }
        }
        worker_pool::for_each_bounded(
            items, 8,
            [&](const std::pair<std::size_t, std::string>& item) {
                // A target's steps are ssh logins and commands, up to eight at once for each
                // schedule: the workers end with the batch, and each outcome is recorded on the
                // run's own thread, which keeps its priority while it holds the store.
                priority::run_below_the_window();
                return run_target(host, plan, run.targets[item.first]);
            },
            [&](std::size_t k, PlanOutcome outcome) {
                const auto& [index, row_id] = items[k];
                const std::string ended = stamp(clock.wall_now());
                for (auto& r : outcome.steps)
                    r = redaction::redact_step_result(std::move(r));
                {
                    auto c = db.lock();
                    (void)database::finish_runbook_run(*c, row_id, outcome.status, ended,
                                                       outcome.steps);
                    runbook_telemetry::run_outcome(*c, outcome.status);
                }
                std::optional<std::string> message;
                if (!outcome.not_rolled_back.empty())
                    message = fmt::format("not rolled back: {}",
                                          fmt::join(outcome.not_rolled_back, ", "));
                target_audit(run.runbook_id, run.targets[index].id, run.schedule_id, run.trigger,
                             outcome.status, message);
                if (outcome.status != "success") ++failed;
                done.push_back({index, run.targets[index].name, outcome.status});
            });
        if (b + 1 == batches.size()) break;
        if (run.rolling && failed >= limit) {
            stop = fmt::format("stopped after batch {}/{}: {} target(s) failed", b + 1,
                               batches.size(), failed);
        } else {
            const auto pause = std::chrono::seconds(run.rolling ? run.rolling->pause_seconds : 0);
            const auto deadline = clock.now() + pause;
            for (;;) {
                if (host.is_locked()) {
                    stop = std::string(kLocked);
                    break;
                }
                const auto now = clock.now();
                if (now >= deadline) break;
                clock.sleep_until(std::min(deadline, now + std::chrono::milliseconds(100)));
            }
        }
        if (stop) {
            stopped_after = last;
            break;
        }
    }

    if (stop) {
        const std::string text = fmt::format("not run: {}", *stop);
        models::StepResult placeholder;
        placeholder.name = "rolling";
        placeholder.stderr_text = text;
        placeholder.exit_code = -1;
        placeholder.status = "skipped";
        auto c = db.lock();
        const std::string ended = stamp(clock.wall_now());
        for (std::size_t i = stopped_after; i < n; ++i) {
            insert_ignoring(
                *c, run_record(run.runbook_id, run.targets[i].id, run.schedule_id, run.trigger,
                               started, "cancelled", {placeholder}, ended));
            target_audit(run.runbook_id, run.targets[i].id, run.schedule_id, run.trigger,
                         "cancelled", text);
            done.push_back({i, run.targets[i].name, "cancelled"});
        }
    }

    std::stable_sort(done.begin(), done.end(),
                     [](const Done& a, const Done& b) { return a.index < b.index; });
    for (auto& d : done)
        summary.emplace_back(std::move(d.server), std::move(d.status));
    const std::string status = overall_status(summary);
    std::vector<std::string> parts;
    if (stop) parts.push_back(*stop);
    for (const auto& [label, s] : summary)
        if (s != "success") parts.push_back(fmt::format("{}: {}", label, s));
    std::optional<std::string> detail;
    if (!parts.empty()) detail = redaction::redact(fmt::format("{}", fmt::join(parts, "; ")));
    {
        auto c = db.lock();
        (void)runbook_schedules::record_last(*c, run.schedule_id, started, status, detail);
    }
    if (status != "success" && status != "missed" && !host.is_locked())
        host.notify({run.schedule_id, run.runbook_name, status, detail.value_or("")});
    host.changed();
    return status;
}

void spawn_worker(RunContext context, PreparedRun run) {
    const std::string id = run.schedule_id;
    auto started = threads::spawn(
        "runbook-schedule-run", [context = std::move(context), run = std::move(run)]() mutable {
            const std::string id = run.schedule_id;
            (void)execute(*context.host, context.state->db, std::move(run), *context.clock);
            context.claims->release(id);
            context.claims->wake();
        });
    if (!started) {
        context.claims->release(id);
        startup_report::warn("could not start a scheduled runbook run: " +
                             started.error().display());
        return;
    }
    started->detach();
}

}  // namespace klv::runbook_scheduler
