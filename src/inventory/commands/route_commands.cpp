#include "inventory/commands/commands.hpp"

namespace klv::commands::routes {

void register_commands(dispatch::CommandTable&) {}

}  // namespace klv::commands::routes
