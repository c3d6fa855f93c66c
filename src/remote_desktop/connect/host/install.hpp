#pragma once
// Makes this desktop able to share its screen: the window module's start-up installs the hosted
// session as the Connect manager's host runner. The command-line roles never link this, so they
// can never share a screen.

#include "remote_desktop/connect/host/session.hpp"
#include "remote_desktop/connect/manager.hpp"

namespace klv::remote_connect::host {

// The manager's host runner from now on: each accepted call runs one session in `world`.
void install(ConnectManager& manager, HostWorld world = system_host_world());

// The run's inputs from what the manager hands over.
HostRunInputs inputs_of(HostRun run);

}  // namespace klv::remote_connect::host
