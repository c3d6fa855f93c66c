#include "operations/health/commands/health_commands.hpp"

namespace klv::commands::health {

void register_commands(dispatch::CommandTable& /*table*/, clock::Clock& /*clock*/) {}

}  // namespace klv::commands::health
