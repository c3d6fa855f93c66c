#pragma once
// The organisations' place in the desktop's start: runs, previews and lists find
// organisation-shared runbooks and snippets in the team vaults; shared incidents are copied into,
// and read from, the organisations' shared vaults; edits of local profiles linked to organisation
// inventory entries reach those entries.

#include "app/dispatch/installer.hpp"

namespace klv::team_commands {

void install(dispatch::Installer& installer);

}  // namespace klv::team_commands
