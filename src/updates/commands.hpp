#pragma once
// The update and telemetry commands the page calls.

#include "app/dispatch/command_table.hpp"

namespace klv::commands::updates {

// telemetry_record: the page's usage events, checked against the catalogue and queued while
// telemetry is on; no audit entry.
void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::updates
