#pragma once
// Runbooks that alerts start by themselves: a rule whose link is in mode "auto" runs its runbook,
// unattended, on the server the alert fired for, at most once per interval for the same rule and
// server, never for an acknowledged alert or inside a maintenance window, and only under the
// gates of every unattended run. Every admitted or refused attempt is a row of the run history
// with trigger "alert" and the alert's id; a refusal is a "denied" row with the reason.
//
// Module klv_alert_runbooks (src/operations/alerts/runner/): `alert_runbooks::`: runbooks that
// alerts start (`runner.hpp`).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/runbook.hpp"
#include "models/server.hpp"
#include "models/step_result.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "operations/alerts/unattended.hpp"
#include "runbooks/preview.hpp"
#include "runbooks/scheduler/host.hpp"
#include "store/sqlite.hpp"

namespace klv::alert_runbooks {

// One admitted run waiting in the batch's thread.
struct AlertRun {
    std::string run_id;
    std::string alert_id;
    std::string rule_id;
    std::string server_id;
    std::string runbook_id;
    models::Server target;
    std::vector<models::RunbookStep> steps;
    std::map<std::string, std::string> variables;     // as shown
    std::optional<runbooks::RunbookPreview> preview;  // with secrets only
    bool roll_back = false;
};

// What deciding one alert gives: skip it silently, run it, or refuse it with a reason.
struct Skip {};
struct Refuse {
    std::string reason;
};
using Decision = std::variant<Skip, AlertRun, Refuse>;

// What the refusal reads of a preview.
UnattendedView view_of(const runbooks::RunbookPreview& preview);

// Keeps the open alerts outside maintenance and, when any is left, starts the batch's thread
// ("alert-runbook"); returns at once.
void spawn(dispatch::AppHandle app, std::vector<operations::alerts::OperatorAlert> alerts,
           clock::Clock& clock = clock::system());

// The batch's work on the calling thread: deciding under one database lock, then the admitted
// runs one after another. `host` answers whether the workspace is locked.
void run_batch(runbook_scheduler::SchedulerHost& host, SharedDatabase& db,
               const std::vector<operations::alerts::OperatorAlert>& alerts, clock::Clock& clock);

// Inserts the run's row and returns its id.
Result<std::string> record(sqlite::Connection& c, const operations::alerts::OperatorAlert& alert,
                           std::string_view runbook_id, clock::Wall::time_point at,
                           std::string_view status, const std::vector<models::StepResult>& results);
void warn_unrecorded(const Error& error);
void audit(std::string_view alert_id, std::string_view rule_id, std::string_view server_id,
           std::string_view runbook_id, std::string_view run_id, std::string_view status,
           std::optional<std::string_view> detail);

}  // namespace klv::alert_runbooks
