#pragma once
// The commands of multi-host runs and host comparison: multi_host_review, multi_host_run,
// multi_host_resume, multi_host_cancel, multi_host_runs_list and host_compare.
//
// Module klv_multi_host (src/operations/multi_host/): multi-host runs: the request and the engine's
// checks (`request.hpp`), the engine (`engine.hpp`); host comparison (`host_compare.hpp`); the
// commands (`commands.hpp`).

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
