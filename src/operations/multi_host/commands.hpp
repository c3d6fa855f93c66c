#pragma once
// The commands of multi-host runs and host comparison: multi_host_review, multi_host_run,
// multi_host_resume, multi_host_cancel, multi_host_runs_list and host_compare.
//
// Module klv_multi_host (src/operations/multi_host/): multi-host runs: the request and the engine's
// checks (`request.hpp`: `multi_host::MultiHostRequest`, `engine_refusal`, `describe_targets`), the
// engine (`engine.hpp`: `Control` with its condition variable that resume and cancel notify,
// `CONTROLS` behind `control_registry`, `cancel_all_runs`, `execute`, `new_run`, `roll`,
// `run_batch`, `run_on_hosts` on the worker pool with each host's fault contained, `report`,
// `failed_output`, `run_json`, and `EngineOptions` with the 90 s command and 1800 s decision limits
// and a host command seam; waits and stamps on a `clock::Clock`); host comparison
// (`host_compare.hpp`: `host_compare::CompareRequest`, `items` with `quote_entry`, the entry checks
// `package_name`, `sysctl_key`, `config_path`, `quoted`, the probe script (`fixed_script`,
// `script`; its `sv` takes a key whose first separator is "/" as the path), `HostFacts`,
// `HostCompareResult`, `parse` with its own reader of the probe's plain marker sections); the
// commands (`commands.hpp`: `commands::multi_host::register_commands` with `multi_host_review`,
// `multi_host_run` (its progress sink inserts, then updates the row and emits "multi-host-progress"
// as the text the record layer wrote), `multi_host_resume` and `multi_host_cancel` (synchronous:
// flags under the registry's mutex), `multi_host_runs_list`, `host_compare`; `stop_runs` and
// `runs_in_flight` for the exit step that `startup::setup` adds in stage `remote_streams`).

#include <chrono>
#include <cstddef>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "operations/multi_host/engine.hpp"

namespace klv::commands::multi_host {

struct Options {
    clock::Clock* clock = &clock::system();
    klv::multi_host::EngineOptions engine;
    std::chrono::seconds probe_limit{60};  // each host comparison probe
};

void register_commands(dispatch::CommandTable& table, Options options = {});

// The application's exit: raises the cancel flag of every active run.
std::size_t stop_runs();
// Whether a multi_host_run call has not stored its final state yet.
bool runs_in_flight();

inline constexpr std::string_view kStillRunning =
    "a `multi_host_run` call has not stored its final state yet";

}  // namespace klv::commands::multi_host
