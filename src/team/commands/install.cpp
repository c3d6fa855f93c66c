#include "team/commands/install.hpp"

#include "team/access/inventory.hpp"
#include "team/commands/incident_commands.hpp"
#include "team/shared/shared.hpp"

namespace klv::team_commands {

void install(dispatch::Installer& /*installer*/) {
    team_shared::install();
    commands::access::install_incident_vaults();
    team_inventory::install();
}

}  // namespace klv::team_commands
