#include "inventory/commands/commands.hpp"

namespace klv::commands::secret_managers {

void register_commands(dispatch::CommandTable& table) {
    (void)table;
}

}  // namespace klv::commands::secret_managers
