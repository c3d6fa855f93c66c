#pragma once
// The runbook scheduler's place in the desktop's start: its host and its claims as managed states
// (notices go out through the alert channels), its stop step (at exit it starts no further run; the
// runs' steps end through the cancel registry), its thread and the thread's stop among the
// workers'.

#include "app/dispatch/installer.hpp"

namespace klv::runbook_scheduler {

void install(dispatch::Installer& installer);

}  // namespace klv::runbook_scheduler
