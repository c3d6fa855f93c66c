#pragma once
// Runs one runbook step on one server over the supervised SSH launcher: bounded by the step's
// limit (120 s without one), stopped by the process-wide cancel registry at exit, and judged on
// its exit status and its success and failure patterns.

#include <chrono>

#include "models/runbook.hpp"
#include "models/server.hpp"
#include "models/step_result.hpp"

namespace klv::runbook_runner {

// How the command reaches the server: as the remote command line the login shell runs, or on
// ssh's standard input to "/bin/sh -s", so that what it holds (a runbook secret) appears in no
// process's arguments on either side.
enum class Delivery { command_line, standard_input };

inline constexpr std::chrono::seconds kDefaultLimit{120};

// Never fails: a launcher error is a "failure" result with "execution error: ..." as its
// standard error. The result's command is the step's command; the caller masks what it shows.
models::StepResult run_step(const models::Server& server, const models::RunbookStep& step,
                            Delivery delivery = Delivery::command_line);

namespace testing {
// Replaces the limit of steps without one (and of every rollback); only ever lowered.
void set_default_limit(std::chrono::seconds limit);
}  // namespace testing

}  // namespace klv::runbook_runner
