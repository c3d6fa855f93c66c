#pragma once
// The job of one target of an unattended run: the plan's steps on that server in runbook order,
// each condition decided just before its step, a stop at the first failure that may not continue,
// the undoing of the steps that succeeded when the runbook rolls back, and the app lock asked
// before every step and rollback step. At most 8 targets of all scheduled runs together execute
// at once (the target slots), on top of the worker pool's own limit.

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/runbook.hpp"
#include "models/server.hpp"
#include "models/step_result.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/scheduler/host.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::runbook_scheduler {

struct PlanOutcome {
    std::vector<models::StepResult> steps;
    std::vector<std::string> not_rolled_back;
    std::string status;  // success, failure, cancelled, rolled_back or rollback_failed
};

// The process-wide count of targets executing. Made on first use and never destroyed: detached
// run threads may still hold a slot while the process exits.
struct TargetSlots {
    std::mutex mutex;
    std::size_t running = 0;
    std::size_t limit = 8;
    std::condition_variable cv;
};
TargetSlots& TARGET_SLOTS();

// Holds one target slot from construction (waiting while every slot is taken) to destruction.
class Slot {
  public:
    Slot();
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// One step as it is sent: the shown step, and the commands that carry a runbook secret, kept only
// in wiped buffers. A step with a secret command goes over ssh's standard input.
struct StepToRun {
    models::RunbookStep step;
    std::optional<vault_crypto::SecretString> command;
    std::optional<vault_crypto::SecretString> rollback;
};

// What every target job of one run reads.
struct JobPlan {
    // The steps to send, or the message saying why they could not be prepared.
    std::expected<std::vector<StepToRun>, std::string> steps;
    std::map<std::string, std::string> variables;  // as shown, for conditions
    bool roll_back = false;
    // The previewed steps when the runbook declares a secret: stored results show them.
    std::optional<std::vector<runbooks::RunbookPreviewStep>> shown;
    // Restores the server's synced key files before its first step, as every interactive
    // connection does; none skips it.
    SharedDatabase* database = nullptr;
};

// Runs the plan on the target, in a target slot unless `take_slot` is false (runs started by
// alerts, one after another, take none). Never throws: a fault inside becomes the "worker"
// outcome.
PlanOutcome run_target(SchedulerHost& host, const JobPlan& plan, const models::Server& target,
                       bool take_slot = true);

// A failure outcome with the one result `name` carrying `message`.
PlanOutcome failed_outcome(std::string_view name, std::string_view message);

// Each result's command replaced by the shown command of its step (or of its step's rollback).
std::vector<models::StepResult> with_shown_commands(
    std::vector<models::StepResult> results,
    const std::vector<runbooks::RunbookPreviewStep>& shown);

namespace testing {
// Runs just before each step's remote run (a test's fault or probe); none by default.
void set_before_step(std::function<void(const models::Server&, std::size_t)> hook);
}  // namespace testing

}  // namespace klv::runbook_scheduler
