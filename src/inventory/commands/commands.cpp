#include "inventory/commands/commands.hpp"

namespace klv::inventory_commands {

void register_commands(dispatch::CommandTable& table) {
    commands::host_identity::register_commands(table);
    commands::routes::register_commands(table);
    commands::identities::register_commands(table);
    commands::secret_managers::register_commands(table);
    commands::ssh_keys::register_commands(table);
}

}  // namespace klv::inventory_commands
