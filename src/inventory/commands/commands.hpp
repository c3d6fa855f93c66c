#pragma once
// The commands of the server inventory's folder: host keys (inspect, trust, remove, for a server
// and for each bastion of its route), bastion routes (read, save), identities, the outside secret
// managers' settings, local SSH keys and proxy passwords, folders and folder defaults, the aliases
// of the user's own SSH configuration, desktop shortcuts, and the saved servers themselves (save,
// read, list, delete, notes, bulk edit), and the inventory import with the servers exchange file
// (import sources and previews, import batches and their undo, export, the opened servers file).
//
// Module klv_inventory_commands (src/inventory/commands/): the inventory's commands
// (`inventory_commands::register_commands`): the host keys (inspect, trust, remove, for a server
// and for each hop of its route; the scan bounded in its own process group;
// `require_trusted_host_identity`, the launchers' check); the bastion routes; the identities and
// the resolver of a server's effective login (`identity_resolve.hpp`); the secret-manager settings
// and `commands::secret_managers::server_password`; the local keys (`~/.ssh`, the agent, PKCS#11)
// and the proxy password; the folders (`group_commands.hpp`); the user's own SSH configuration
// (`ssh_config.hpp`); desktop shortcuts (`shortcuts.hpp`); the saved servers
// (`server_commands.hpp`, `bulk_edit.hpp`), the edit gate for managed servers, the keyring-aware
// profile write (`server_save.hpp`) and `server_runtime.hpp`, the clean-up steps of what the
// running application holds for a server that is deleted or changed.
#include "app/dispatch/command_table.hpp"

namespace klv::inventory_commands {

void register_commands(dispatch::CommandTable& table);
// The app-lock reset wipes the identities' passwords with the device's other secrets.
void register_reactions();

}  // namespace klv::inventory_commands

namespace klv::commands::host_identity {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::host_identity

namespace klv::commands::routes {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::routes

namespace klv::commands::identities {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::identities

namespace klv::commands::secret_managers {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::secret_managers

namespace klv::commands::ssh_keys {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::ssh_keys

namespace klv::commands::folders {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::folders

namespace klv::commands::ssh_config {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::ssh_config

namespace klv::commands::shortcuts {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::shortcuts

namespace klv::commands::servers {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::servers

namespace klv::commands::imports {
void register_commands(dispatch::CommandTable& table);
}  // namespace klv::commands::imports
