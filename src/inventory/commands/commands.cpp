#include "inventory/commands/commands.hpp"

#include "app/app_lock_commands/reactions.hpp"
#include "inventory/identities.hpp"

namespace klv::inventory_commands {

void register_commands(dispatch::CommandTable& table) {
    commands::host_identity::register_commands(table);
    commands::routes::register_commands(table);
    commands::identities::register_commands(table);
    commands::secret_managers::register_commands(table);
    commands::ssh_keys::register_commands(table);
    commands::folders::register_commands(table);
    commands::ssh_config::register_commands(table);
    commands::shortcuts::register_commands(table);
    commands::servers::register_commands(table);
    commands::imports::register_commands(table);
}

void register_reactions() {
    namespace lock = commands::app_lock::reactions;
    lock::add(lock::Wiped::identities, "identity passwords", {.stored = identities::secret_refs});
}

}  // namespace klv::inventory_commands
