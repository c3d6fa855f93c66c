#pragma once
// Stale runtime state left by a run that did not end cleanly: sessions, tunnels, runbook runs and
// multi-host runs that the database still shows as running cannot be running in a new process,
// so at start-up they become "interrupted", all in one transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/database.hpp"

namespace klv::startup {

inline constexpr std::string_view kReconcileStepName = "reconciling stale runtime state";

// The number of rows changed in each table.
struct ReconcileCounts {
    std::int64_t sessions = 0;
    std::int64_t tunnels = 0;
    std::int64_t runbook_runs = 0;
    std::int64_t multi_host_runs = 0;

    bool operator==(const ReconcileCounts&) const = default;
};

// Marks the stale rows as interrupted; `now` is the reconciliation time written as the end time
// of sessions and runbook runs that have none (empty: the current time). A table missing from
// the schema is skipped with a count of 0. Any failure rolls the whole transaction back.
Result<ReconcileCounts> reconcile_stale_rows(database::Connection& connection,
                                             std::string_view now = {});

// The WARN line for the log when any count is above zero ("startup recovery: ..."), else nothing.
std::optional<std::string> recovery_line(const ReconcileCounts& counts);

}  // namespace klv::startup
