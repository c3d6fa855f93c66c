#include "inventory/commands/commands.hpp"

namespace klv::commands::host_identity {

void register_commands(dispatch::CommandTable&) {}

}  // namespace klv::commands::host_identity
