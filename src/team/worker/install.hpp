#pragma once
// The sync worker's place in the desktop's start. The install registers the worker's control
// block (`sync_worker::Worker`) as a managed state and adds the reactions that reach it (the
// app lock's and the account session's, `commands::license::register_sync_reactions`). After a
// pass that removed servers, their tunnels stop and what the runtime keeps per server goes, then
// the organisation steps run (`team_worker::install`); the worker's thread starts over the
// registered block, and it stops with the other workers, before the database: the team access
// scripts' stop is raised before the worker's join, which would otherwise wait for a script's
// time limit.

#include "app/dispatch/installer.hpp"

namespace klv::team_worker {

void install_sync(dispatch::Installer& installer);

}  // namespace klv::team_worker
