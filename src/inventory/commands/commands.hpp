#pragma once
// The commands of the server inventory's folder: host keys (inspect, trust, remove, for a server
// and for each bastion of its route), bastion routes (read, save), identities, the outside secret
// managers' settings, local SSH keys and proxy passwords, folders and folder defaults, the aliases
// of the user's own SSH configuration, desktop shortcuts, and the saved servers themselves (save,
// read, list, delete, notes, bulk edit), and the inventory import with the servers exchange file
// (import sources and previews, import batches and their undo, export, the opened servers file).
//
// Module klv_inventory_commands (src/inventory/commands/): the inventory's commands
// (`inventory_commands::register_commands`): the host keys
// (`ssh_host_identity_inspect`/`trust`/`remove` and the `ssh_route_hop_identity_*` forms) with
// their scan (`ssh-keyscan`, or `ssh` through the proxy relay, bounded, in its own process group),
// `commands::host_identity::require_trusted_host_identity` (the launchers' check) and
// `require_current_host_identity` (the same against the keys the machines show now, which
// `pty_spawn` uses before ssh for a route the store does not trust yet, and after ssh's own
// host-key refusal to name the machine to review), `host_identity::record_adoption` (here because
// it writes an audit event); the bastion routes (`server_route_get`, `server_route_save`,
// `commands::routes::save_route` and the route view); the identities (`identities_overview`,
// `identity_save`, `identity_delete`) and the resolver of a server's effective login
// (`identity_resolve.hpp`: `commands::identities::resolve`, `input_from`, `server_name`,
// `folder_path`, `require_rewritable`, `rewrite_servers` with its `RewriteReport`, `group_proxy`);
// the secret-manager settings (`secret_managers_status`, `secret_manager_vault_save`,
// `secret_manager_bitwarden_save`, `secret_manager_clear`) and
// `commands::secret_managers::server_password` (the shared-database form); the local keys
// (`ssh_keys_list` of `~/.ssh` and `ssh_key_sources` of the agent and the PKCS#11 libraries,
// through `ssh-keygen -l` and `ssh-add -l` with the same bounded run; `ssh_proxy_password_save`
// into the keyring); the folders (`group_commands.hpp`: `server_move_to_group` through
// `commands::identities::refile_server`, `server_group_rename` through `rename_group`,
// `group_defaults_save`/`group_defaults_delete` in `commands::folders`); the user's own SSH
// configuration (`ssh_config.hpp`: `ssh_config_list` through `Include` and `config.d` with their
// limits, `ssh_config_resolve` with `ssh -G -F` of the listed `$HOME/.ssh/config`
// (`resolve_config`; a bare `ssh -G` would read the password database's home) in the bounded run;
// `commands::servers::ssh_aliases`); desktop shortcuts (`shortcuts.hpp`:
// `server_desktop_shortcut_create`); the saved servers (`server_commands.hpp`: `server_save` with
// `commands::servers::save_server`, `servers_list`, `server_get`, `server_delete` with
// `remove_server`, `server_notes_save`; `bulk_edit.hpp`: `servers_bulk_edit`,
// `commands::servers::bulk_edit::BulkEdit`, `apply`, `write_all`, `restore`, `naming`), the edit
// gate `commands::servers::require_server_edit`/`refuse_managed`, the keyring-aware profile write
// (`server_save.hpp`: `persistent_server_text`, `check_ssh_options`, `save_profile_linked`,
// `commit_profile`, which writes the sync marks (`sync_worker::mark_change`) in the profile's own
// transaction, one commit per save, and nudges the worker after it, `release`,
// `forget_own_password`; keyring entries are deleted only after the rows commit), and
// `server_runtime.hpp`: the clean-up steps of what the running application holds for a server
// (tunnel processes, health caches, transfer masters, file-access routes), installed by start-up
// once those subsystems exist and unset (nothing to clean up) until then; the inventory import and
// the exchange file (`import_commands.cpp`, `commands::imports`: `inventory_import_sources`,
// `inventory_import_preview` (the chosen file opened without blocking or following a link, a
// regular file of at most 4 MiB, the reader chosen by the given name),
// `inventory_import_tailscale`, `servers_export` with `write_document` (a temporary file renamed
// over the target, mode 0666 less the umask), `servers_file_take`, `inventory_import_record`,
// `inventory_import_undo`, `server_import_update` through `refile_server`); the import batches
// (`import_batch.hpp`: `commands::servers::import_batch::stamp`, `record`, `undo`); the opened
// servers file (`opened_servers_file.hpp`: the slot `commands::servers::OPENED_SERVERS_FILE` and
// `servers_file_argument`, the scan of a launch's arguments); the tailnet preview reads
// `vpn::tailscale_status_json` of `network/`.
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
