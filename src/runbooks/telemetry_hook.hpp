#pragma once
// Where a finished runbook run is counted for telemetry. The telemetry queue lies above the
// runbooks, so the application installs its recorder; until then nothing is counted. What the
// recorder answers (a refused outcome, telemetry switched off) never fails a run.

#include <string_view>

#include "store/sqlite.hpp"

namespace klv::runbook_telemetry {

using Recorder = void (*)(sqlite::Connection& c, std::string_view outcome);
void set_recorder(Recorder recorder);

// Hands the run's status to the recorder, if one is installed. The caller holds the database
// lock.
void run_outcome(sqlite::Connection& c, std::string_view status);

}  // namespace klv::runbook_telemetry
