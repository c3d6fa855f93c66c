#include "inventory/commands/commands.hpp"

namespace klv::commands::ssh_keys {

void register_commands(dispatch::CommandTable& table) {
    (void)table;
}

}  // namespace klv::commands::ssh_keys
