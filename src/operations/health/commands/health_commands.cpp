#include "operations/health/commands/health_commands.hpp"

#include "operations/health/commands/check_commands.hpp"

namespace klv::commands::health {

void register_commands(dispatch::CommandTable& table, clock::Clock& /*clock*/) {
    register_check_commands(table);
}

}  // namespace klv::commands::health
