#pragma once
// The health monitor's place in the desktop's start: one health state for the on-demand
// collections and the monitor, the monitor's wake cell (woken by a settings save), its thread, and
// its stop among the workers' (its probes and checks end through their own cancel flags, before the
// process-wide cancel, so that its pass records nothing further).

#include "app/dispatch/installer.hpp"

namespace klv::health_monitor {

void install(dispatch::Installer& installer);

}  // namespace klv::health_monitor
