#pragma once
// The monitor's two page commands: health_monitor_status (memory only) and
// operator_dashboard_summary (one read of the database).

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"

namespace klv::commands::health {

void register_monitor_commands(dispatch::CommandTable& table,
                               clock::Clock& clock = clock::system());

}  // namespace klv::commands::health
