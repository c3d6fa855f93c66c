#pragma once
// The updates' place in the desktop's start: the update install's state as a managed state.

#include "app/dispatch/installer.hpp"

namespace klv::app_update {

void start(dispatch::Installer& installer);

}  // namespace klv::app_update
