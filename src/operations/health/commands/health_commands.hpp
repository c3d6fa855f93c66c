#pragma once
// The page's health commands: collecting a server's health on demand, its recorded history and
// its disks' forecasts.
//
// Module klv_health_commands (src/operations/health/commands/):
// `commands::health::register_commands` (with the clock every time rule runs on): `health_collect`
// and `operator_health_collect` (blocking; over the transfer manager's master; with a run id
// stopped by `health_collect_cancel` (synchronous), which ends the probe on the server too and
// records nothing; the recording one judging the rules, handing fired alerts to
// `fired_alerts::hand_off` and emitting "operator-alerts-changed"), `health_history_list`,
// `health_disk_forecasts`, `health_os_names`; `continuity_gap`; the health-check commands
// `health_check_save`, `health_check_delete`, `health_checks_list`, `health_check_run`
// (`check_commands.hpp`).

#include <cstdint>
#include <optional>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "store/settings/app_settings.hpp"

namespace klv::commands::health {

// Two recorded samples farther apart than this many seconds break a run of consecutive samples.
inline constexpr std::int64_t kMinContinuityGapSecs = 90;

// 90 s, or twice the monitor's interval when the monitor is on and that is longer; 90 when the
// settings could not be read.
std::int64_t continuity_gap(const std::optional<klv::settings::AppSettings>& settings);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::commands::health
