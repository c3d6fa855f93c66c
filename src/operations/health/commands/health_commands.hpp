#pragma once
// The page's health commands: collecting a server's health on demand, its recorded history and
// its disks' forecasts.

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
