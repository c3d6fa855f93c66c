#pragma once
// Switching off the schedules a runbook change has overtaken: a schedule runs exactly the plan
// that was reviewed, so once the runbook's current version no longer hashes to that plan the
// schedule waits for a new review. Schedules pinned to a version are not affected.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "runbooks/schedule_rows.hpp"
#include "store/sqlite.hpp"

namespace klv::runbook_scheduler {

// Switches the schedule off with the reason "runbook_changed" and audits it. The caller holds
// the database lock.
Status disable_for_change(sqlite::Connection& c, const runbook_schedules::RunbookSchedule& schedule,
                          std::chrono::system_clock::time_point now);

// After a save or restore of the runbook: every enabled, unpinned schedule of it whose current
// plan no longer hashes to its reviewed one (or no longer previews) is switched off. The ids of
// those switched off; a failure for one schedule does not stop the others.
Result<std::vector<std::string>> disable_changed_schedules(
    sqlite::Connection& c, std::string_view runbook_id, std::chrono::system_clock::time_point now);

}  // namespace klv::runbook_scheduler
