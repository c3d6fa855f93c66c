#pragma once
// The updates' place in the desktop's start: the update install's state as a managed state;
// finished runbook runs counted as "runbook_run" (nothing while telemetry is off); and the usage
// statistics' thread, which sends only while the user has them on and stops among the workers',
// last.

#include "app/dispatch/installer.hpp"

namespace klv::app_update {

void start(dispatch::Installer& installer);

}  // namespace klv::app_update
