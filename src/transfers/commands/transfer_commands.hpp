#pragma once
// The page's transfer commands and the "transfer-jobs" event: the whole job list, sent when
// transfers start and then by one watcher thread ("klv-transfer-watch") at most every 500 ms
// while any job is queued or running. The watcher's refreshes are what move jobs on while the
// page is not asking; a worker's or an scp child's end wakes it at once, so that a queued job
// takes the freed slot without waiting for the next event.
//
// Module klv_transfer_commands (src/transfers/commands/): the page's transfer commands
// (`commands::transfers::register_commands`: `transfer_start` and `transfer_retry` through
// `connect_server` and `checked_transfer_request`, audited as "transfer.start", `transfer_cancel`,
// `transfer_wait`, `transfer_jobs_list`, `transfer_chmod` (audited as "transfer.chmod"), all on the
// waiting lane, and `transfer_multiplexing`) and the "transfer-jobs" event (`current_transfer_jobs`
// and `listed_jobs`, which leave out jobs that are not `listed`, `emit_transfer_jobs`,
// `any_active`, `track_transfers`, `ensure_transfer_watcher`: one "klv-transfer-watch" thread on
// the manager's clock, handed over on `TRANSFER_WATCHER_RUNNING`, an event at most every 500 ms
// while a job is active and one last one, woken early by a worker's or an scp child's end to
// refresh at once so that a freed slot fills before the next tick).

#include <memory>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::commands::transfers {

inline constexpr std::string_view kEvent = "transfer-jobs";

// The operator's job list after a refresh, newest first (the application's own copies left out).
std::vector<TransferJob> current_transfer_jobs(TransferManager& manager);
// The jobs of `jobs` that the operator's list shows.
std::vector<TransferJob> listed_jobs(std::vector<TransferJob> jobs);
// The same list, sent to every window first (a failure to send is ignored).
std::vector<TransferJob> emit_transfer_jobs(TransferManager& manager);
bool any_active(const std::vector<TransferJob>& jobs);
// Sends the event once and makes sure a watcher runs.
void track_transfers(TransferManager& manager);
void ensure_transfer_watcher(TransferManager& manager);

void register_commands(dispatch::CommandTable& table);

namespace testing {
// Whether a watcher runs (or is being handed over).
bool watcher_running();
}  // namespace testing

}  // namespace klv::commands::transfers
