#pragma once
// Connect at start-up: the one manager, registered as state and in the process slot, loaded from
// the stored settings, with its stop step at exit and its reactions to the app lock and the
// account session.

#include <memory>

#include "app/dispatch/state_registry.hpp"
#include "remote_desktop/connect/manager.hpp"

namespace klv::remote_connect {

// Called once `AppState` is registered. `attention` is the window's (none without a window).
std::shared_ptr<ConnectManager> install(dispatch::StateRegistry& states, dispatch::AppHandle handle,
                                        Attention attention = {});

}  // namespace klv::remote_connect
