#pragma once
// Workspace history retention: the operator activity older than the retention period goes, in
// one transaction, whenever a command that shows or adds history runs.
//
// Module klv_history_retention (src/operations/history_retention/): `prune_history`, the one
// pruning pass over alerts, multi-host runs, finished runbook runs, ended sessions, typed
// commands (only under the organisation's cap) and ended one-off maintenance windows; called by
// the alert and multi-host commands and by the operator bootstrap of the tunnel commands.

#include "base/clock.hpp"
#include "base/error.hpp"
#include "store/database.hpp"

namespace klv::history_retention {

// Deletes, in one transaction, the operator history older than the retention period (the
// setting's days, or the organisation's cap when it is smaller): alerts, multi-host runs,
// finished runbook runs, ended sessions, typed commands (only under a cap) and one-off
// maintenance windows that have ended. The caller holds the database lock. The error is the
// settings reader's or the database's; nothing is deleted then.
Status prune_history(database::Connection& c, const clock::Clock& clock);
Status prune_history(database::Connection& c);

}  // namespace klv::history_retention
