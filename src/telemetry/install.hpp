#pragma once
// Usage statistics' place in the desktop's start: finished runbook runs counted as "runbook_run"
// (nothing while telemetry is off), and the sender's thread, which sends only while the user has
// them on and stops among the workers', last.

#include "app/dispatch/installer.hpp"

namespace klv::telemetry {

void install(dispatch::Installer& installer);

}  // namespace klv::telemetry
