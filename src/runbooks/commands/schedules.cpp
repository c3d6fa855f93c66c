#include "runbooks/commands/schedules.hpp"

#include <fmt/format.h>

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/local_time/local_time.hpp"
#include "base/random.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "runbooks/commands/schedule_review.hpp"
#include "runbooks/cron/cron.hpp"
#include "runbooks/pinned.hpp"
#include "runbooks/schedule_rows.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/host.hpp"
#include "runbooks/scheduler/run.hpp"
#include "store/database.hpp"
#include "store/linked_rows/linked_rows.hpp"

namespace klv::commands::schedules {
namespace {

using dispatch::Arg;
using namespace std::chrono;
using runbook_schedules::RunbookSchedule;

constexpr std::string_view kBlanks = " \t\n\r\f\v";
constexpr std::string_view kNoSchedule = "the schedule does not exist";

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return std::string(text.substr(first, text.find_last_not_of(kBlanks) - first + 1));
}

std::string stamp(local_time::Instant t) {
    return time::format_rfc3339(t, time::Fraction::kNone, time::Offset::kZ);
}

DomainError internal(const Error& e) {
    return DomainError::internal(e);
}

std::string save_detail(const ScheduleInput& input) {
    std::string detail = fmt::format(
        "cron {} on {} target(s), unattended confirmations {}, production {}", trimmed(input.cron),
        input.server_ids.size(), input.allow_unattended_confirmations ? "true" : "false",
        input.allow_production ? "true" : "false");
    if (input.rolling) detail += ", " + rolling::Rolling::describe(input.rolling->batch);
    return detail;
}

// The next run after now as stored text, none when the expression has no further run.
std::expected<std::optional<std::string>, DomainError> next_run(std::string_view cron,
                                                                local_time::Instant now) {
    auto parsed = runbook_schedules::parse_cron(cron);
    if (!parsed) return std::unexpected(cron_error(parsed.error()));
    auto next = runbook_schedules::next_after(*parsed, now, local_time::local_zone());
    if (!next) return std::optional<std::string>();
    return std::optional<std::string>(stamp(*next));
}

std::expected<RunbookSchedule, DomainError> save(AppState& state, const ScheduleInput& input,
                                                 local_time::Instant now) {
    auto db = state.db.lock();
    auto policy = KLV_TRY(schedule_gate(*db));
    auto reviewed = KLV_TRY(build_review(*db, policy, input, now));
    const ScheduleReview& review = reviewed.review;
    if (!review.confirmation_steps.empty() && !input.allow_unattended_confirmations)
        return std::unexpected(
            DomainError::validation("allow_unattended_confirmations",
                                    "this runbook has steps that ask for confirmation; allow them "
                                    "to run unattended first"));
    if (!review.production_targets.empty() && !input.allow_production)
        return std::unexpected(DomainError::validation(
            "allow_production", "production targets must be allowed explicitly"));
    if (input.enabled)
        KLV_TRY(require_approved_plan(
            *db, policy, input.runbook_id, review.runbook_version_id, input.variables,
            reviewed.targets,
            runbook_approval::ApprovalPurpose::schedule(
                input.cron, input.allow_unattended_confirmations, input.allow_production)));
    std::optional<RunbookSchedule> existing;
    if (input.id) {
        auto found = runbook_schedules::find(*db, *input.id);
        if (!found) return std::unexpected(internal(found.error()));
        if (!*found) return std::unexpected(DomainError::validation("id", kNoSchedule));
        existing = std::move(*found);
    }
    std::optional<std::string> next;
    if (input.enabled) {
        next = KLV_TRY(next_run(input.cron, now));
    } else if (auto parsed = runbook_schedules::parse_cron(input.cron); !parsed) {
        return std::unexpected(cron_error(parsed.error()));
    }
    RunbookSchedule s;
    s.id = existing ? existing->id : uuid_v4();
    s.runbook_id = input.runbook_id;
    s.runbook_name = review.runbook_name;
    s.runbook_version_id = review.runbook_version_id;
    s.server_ids = input.server_ids;
    s.cron = trimmed(input.cron);
    s.variables = input.variables;
    s.enabled = input.enabled;
    s.allow_unattended_confirmations = input.allow_unattended_confirmations;
    s.allow_production = input.allow_production;
    s.catch_up = input.catch_up;
    s.rolling = input.rolling;
    s.plan_hash = review.plan_hash;
    s.next_run_at = next;
    s.created_at = existing ? existing->created_at : stamp(now);
    s.updated_at = stamp(now);
    if (existing) {
        s.last_run_at = existing->last_run_at;
        s.last_status = existing->last_status;
        s.last_detail = existing->last_detail;
    }
    if (auto st = runbook_schedules::upsert(*db, s); !st)
        return std::unexpected(internal(st.error()));
    auto stored = runbook_schedules::get(*db, s.id);
    if (!stored) return std::unexpected(internal(stored.error()));
    return std::move(*stored);
}

std::expected<RunbookSchedule, DomainError> set_enabled(AppState& state, const std::string& id,
                                                        bool enabled, local_time::Instant now) {
    auto db = state.db.lock();
    auto policy = policy::current(*db);
    auto found = runbook_schedules::find(*db, id);
    if (!found) return std::unexpected(internal(found.error()));
    if (!*found) return std::unexpected(DomainError::validation("id", kNoSchedule));
    const RunbookSchedule& s = **found;
    std::optional<std::string> next;
    if (enabled) {
        KLV_TRY(policy.require("execution.runbooks"));
        KLV_TRY(policy.require("execution.scheduled_runbooks"));
        auto preview = KLV_TRY(
            klv::runbooks::preview_pinned(*db, s.runbook_id, s.runbook_version_id, s.variables));
        if (runbook_schedules::plan_hash(preview) != s.plan_hash)
            return std::unexpected(DomainError::validation(
                "review",
                "the runbook changed since this schedule was reviewed; open it and save it again"));
        std::vector<models::Server> targets;
        for (const auto& server_id : s.server_ids) {
            auto server = database::get_server(*db, server_id);
            if (!server) return std::unexpected(internal(server.error()));
            targets.push_back(std::move(*server));
        }
        KLV_TRY(require_approved_plan(
            *db, policy, s.runbook_id, s.runbook_version_id, s.variables, targets,
            runbook_approval::ApprovalPurpose::schedule(s.cron, s.allow_unattended_confirmations,
                                                        s.allow_production)));
        auto parsed = runbook_schedules::parse_cron(s.cron);
        if (!parsed) return std::unexpected(internal(Error(parsed.error())));
        if (auto at = runbook_schedules::next_after(*parsed, now, local_time::local_zone()))
            next = stamp(*at);
    }
    if (auto st = runbook_schedules::set_enabled(*db, id, enabled, std::nullopt, next, stamp(now));
        !st)
        return std::unexpected(internal(st.error()));
    auto stored = runbook_schedules::get(*db, id);
    if (!stored) return std::unexpected(internal(stored.error()));
    return std::move(*stored);
}

std::expected<void, DomainError> remove(AppState& state, const std::string& id) {
    auto db = state.db.lock();
    auto q = db->prepare("DELETE FROM runbook_schedules WHERE id = ?1");
    if (!q) return std::unexpected(internal(q.error()));
    if (auto st = q->bind(1, id); !st) return std::unexpected(internal(st.error()));
    if (auto ran = q->run(); !ran) return std::unexpected(internal(ran.error()));
    if (q->changes() == 0) return std::unexpected(DomainError::validation("id", kNoSchedule));
    return {};
}

// A saved or switched schedule is looked at at once.
void wake_scheduler(dispatch::AppHandle app) {
    if (!app.states) return;
    if (auto claims = app.states->get<runbook_scheduler::Claims>()) claims->wake();
}

// Starts the schedule's run at once, under every gate of an unattended run; a refusal is recorded
// as a denied run and returned. The claim comes first, so a run in progress refuses at once.
std::expected<void, DomainError> run_now(AppState& state, runbook_scheduler::AppHost& host,
                                         dispatch::AppHandle app, const std::string& id,
                                         local_time::Instant now) {
    auto claims = app.states ? app.states->get<runbook_scheduler::Claims>() : nullptr;
    if (!claims)
        return std::unexpected(DomainError::internal("the runbook scheduler is not running"));
    if (!claims->claim(id))
        return std::unexpected(DomainError::validation("id", "this schedule is already running"));
    std::optional<runbook_scheduler::PreparedRun> prepared;
    {
        auto db = state.db.lock();
        auto found = runbook_schedules::find(*db, id);
        if (!found || !*found) {
            claims->release(id);
            return std::unexpected(DomainError::validation("id", kNoSchedule));
        }
        auto run = runbook_scheduler::prepare(host, *db, **found, "run_now", now);
        if (!run) {
            runbook_scheduler::record_outcome_without_run(*db, **found, "run_now", now, "denied",
                                                          run.error().reason);
            claims->release(id);
            return std::unexpected(std::move(run.error().error));
        }
        prepared = std::move(*run);
    }
    runbook_scheduler::RunContext context;
    context.host = app.states ? app.states->get<runbook_scheduler::AppHost>() : nullptr;
    context.state = app.states ? app.states->get<AppState>() : nullptr;
    context.clock = &host.clock();
    context.claims = claims;
    if (!context.host || !context.state) {
        claims->release(id);
        return std::unexpected(DomainError::internal("the runbook scheduler is not running"));
    }
    runbook_scheduler::spawn_worker(std::move(context), std::move(*prepared));
    return {};
}

}  // namespace

DomainError cron_error(std::string_view message) {
    return DomainError::validation("cron", message);
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    auto now_of = [&clock] { return floor<seconds>(clock.wall_now()); };
    table.add(
        "runbook_schedule_preview_cron",
        [now_of](
            Arg<"cron", std::string> cron) -> std::expected<std::vector<std::string>, DomainError> {
            auto runs = runbook_schedules::preview_runs(*cron, now_of(), local_time::local_zone());
            if (!runs) return std::unexpected(cron_error(runs.error()));
            return std::move(*runs);
        });
    table.add(
        "runbook_schedule_review",
        [now_of](AppState& state,
                 Arg<"input", ScheduleInput> input) -> std::expected<ScheduleReview, DomainError> {
            auto db = state.db.lock();
            auto policy = KLV_TRY(schedule_gate(*db));
            auto reviewed = KLV_TRY(build_review(*db, policy, *input, now_of()));
            return std::move(reviewed.review);
        });
    table.add(
        "runbook_schedule_save",
        [now_of](AppState& state, dispatch::AppHandle app,
                 Arg<"input", ScheduleInput> input) -> std::expected<RunbookSchedule, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kRunbookScheduleSave)
                             .with_target(input->runbook_id)
                             .with_detail(save_detail(*input));
            auto result = save(state, *input, now_of());
            if (result) wake_scheduler(app);
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add(
        "runbook_schedule_set_enabled",
        [now_of](AppState& state, dispatch::AppHandle app, Arg<"id", std::string> id,
                 Arg<"enabled", bool> enabled) -> std::expected<RunbookSchedule, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event =
                audit_log::AuditEvent(*enabled ? audit_log::AuditAction::kRunbookScheduleEnable
                                               : audit_log::AuditAction::kRunbookScheduleDisable)
                    .with_target("schedule " + *id);
            auto result = set_enabled(state, *id, *enabled, now_of());
            if (result) wake_scheduler(app);
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add("runbook_schedule_run_now",
              [now_of](AppState& state, runbook_scheduler::AppHost& host, dispatch::AppHandle app,
                       Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  return run_now(state, host, app, *id, now_of());
              });
    table.add("runbook_schedule_delete",
              [](AppState& state, Arg<"id", std::string> id) -> std::expected<void, DomainError> {
                  KLV_TRY(require_unlocked(state));
                  auto event = audit_log::AuditEvent(audit_log::AuditAction::kRunbookScheduleDelete)
                                   .with_target("schedule " + *id);
                  return audit_log::observe(std::move(event), remove(state, *id));
              });
}

}  // namespace klv::commands::schedules
