#include "inventory/commands/commands.hpp"

namespace klv::commands::identities {

void register_commands(dispatch::CommandTable& table) { (void)table; }

}  // namespace klv::commands::identities
