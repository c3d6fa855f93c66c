#pragma once
// The tunnels' place in the desktop's start: the tunnel supervisor's thread, which restarts the
// tunnels that should be up, and its stop among the workers' (a pass in progress ends first).

#include "app/dispatch/installer.hpp"

namespace klv::tunnel_supervisor {

void install(dispatch::Installer& installer);

}  // namespace klv::tunnel_supervisor
