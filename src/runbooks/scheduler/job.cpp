#include "runbooks/scheduler/job.hpp"

#include <exception>
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "models/record_redaction.hpp"
#include "runbooks/conditions.hpp"
#include "runbooks/execution/step_runner.hpp"
#include "runbooks/steps.hpp"
#include "sync/engine/signals.hpp"

namespace klv::runbook_scheduler {
namespace {

constexpr std::string_view kLocked = "Kelvantrim was locked during the run";
constexpr std::string_view kEarlierFailed = "not run: an earlier step failed";
constexpr std::string_view kRollbackFailed = "not rolled back: an earlier rollback step failed";

std::function<void(const models::Server&, std::size_t)>& before_step() {
    static auto* hook = new std::function<void(const models::Server&, std::size_t)>();
    return *hook;
}

// Runs the step, with its secret command over standard input when it has one; the result
// carries the shown command and the sent one is wiped.
models::StepResult run_one(const models::Server& target, models::RunbookStep step,
                           const std::optional<vault_crypto::SecretString>& secret) {
    const std::string shown = step.command;
    auto delivery = runbook_runner::Delivery::command_line;
    if (secret) {
        delivery = runbook_runner::Delivery::standard_input;
        step.command.assign(secret->data(), secret->size());
    }
    auto result = runbook_runner::run_step(target, step, delivery);
    vault_crypto::wipe(step.command.data(), step.command.size());
    vault_crypto::wipe(result.command.data(), result.command.size());
    result.command = shown;
    return redaction::redact_step_result(std::move(result));
}

PlanOutcome run_steps(SchedulerHost& host, const JobPlan& plan,
                      const std::vector<StepToRun>& to_run, const models::Server& target) {
    std::vector<models::RunbookStep> steps;
    steps.reserve(to_run.size());
    for (const auto& s : to_run)
        steps.push_back(s.step);
    runbook_conditions::RunFacts facts{target.tags, plan.variables};
    PlanOutcome out;
    bool failed = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& step = steps[i];
        if (failed) {
            out.steps.push_back(runbook_runner::skipped(step, kEarlierFailed));
            continue;
        }
        if (host.is_locked()) {
            for (std::size_t j = i; j < steps.size(); ++j)
                out.steps.push_back(runbook_runner::skipped(steps[j], kLocked));
            out.status = "cancelled";
            return out;
        }
        auto runs = runbook_runner::condition(steps, i, out.steps, facts);
        models::StepResult result;
        if (!runs) {
            result.name = step.name;
            result.command = step.command;
            result.stderr_text = fmt::format("condition could not be decided: {}", runs.error());
            result.exit_code = -1;
            result.status = "failure";
        } else if (!*runs) {
            out.steps.push_back(runbook_runner::skipped(
                step, fmt::format("skipped: its condition is false ({})", step.when.value_or(""))));
            continue;
        } else {
            if (auto& hook = before_step()) hook(target, i);
            result = run_one(target, step, to_run[i].command);
        }
        failed = result.status == "success" ? false : !step.continue_on_error;
        out.steps.push_back(std::move(result));
    }
    if (!failed) {
        out.status = "success";
        return out;
    }
    if (!plan.roll_back) {
        out.status = "failure";
        return out;
    }
    std::optional<std::string> problem;
    const auto order = runbook_runner::rollback_order(steps, out.steps);
    for (std::size_t i : order) {
        const auto& step = steps[i];
        if (!problem && host.is_locked()) problem = std::string(kLocked);
        if (problem) {
            out.not_rolled_back.push_back(step.name);
            out.steps.push_back(runbook_runner::skipped(step, *problem, i));
            continue;
        }
        auto undo = runbook_runner::rollback_step(step);
        if (!undo) continue;
        auto result = run_one(target, *undo, to_run[i].rollback);
        result.rollback_of = i;
        if (result.status != "success") problem = std::string(kRollbackFailed);
        out.steps.push_back(std::move(result));
    }
    out.status = problem ? "rollback_failed" : "rolled_back";
    return out;
}

}  // namespace

TargetSlots& TARGET_SLOTS() {
    static auto* slots = new TargetSlots();
    return *slots;
}

Slot::Slot() {
    auto& s = TARGET_SLOTS();
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.running < s.limit; });
    ++s.running;
}

Slot::~Slot() {
    auto& s = TARGET_SLOTS();
    {
        std::lock_guard lock(s.mutex);
        --s.running;
    }
    s.cv.notify_one();
}

PlanOutcome failed_outcome(std::string_view name, std::string_view message) {
    models::StepResult r;
    r.name = std::string(name);
    r.stderr_text = std::string(message);
    r.exit_code = -1;
    r.status = "failure";
    PlanOutcome out;
    out.steps.push_back(std::move(r));
    out.status = "failure";
    return out;
}

std::vector<models::StepResult> with_shown_commands(
    std::vector<models::StepResult> results,
    const std::vector<runbooks::RunbookPreviewStep>& shown) {
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        if (r.rollback_of) {
            const auto k = static_cast<std::size_t>(*r.rollback_of);
            if (k < shown.size() && shown[k].rollback) r.command = shown[k].rollback->command;
        } else if (i < shown.size()) {
            r.command = shown[i].command;
        }
    }
    return results;
}

PlanOutcome run_target(SchedulerHost& host, const JobPlan& plan, const models::Server& target,
                       bool take_slot) {
    if (!plan.steps) return failed_outcome("secrets", plan.steps.error());
    try {
        std::optional<Slot> slot;
        if (take_slot) slot.emplace();
        if (plan.database) {
            if (auto keys = sync_worker::ensure_server_key_files(*plan.database, target); !keys)
                return failed_outcome("keys", keys.error());
        }
        auto out = run_steps(host, plan, *plan.steps, target);
        if (plan.shown) out.steps = with_shown_commands(std::move(out.steps), *plan.shown);
        return out;
    } catch (...) {
        return failed_outcome("worker", "scheduled run worker panicked");
    }
}

namespace testing {
void set_before_step(std::function<void(const models::Server&, std::size_t)> hook) {
    before_step() = std::move(hook);
}
}  // namespace testing

}  // namespace klv::runbook_scheduler
