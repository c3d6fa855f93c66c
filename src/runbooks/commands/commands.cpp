#include "runbooks/commands/commands.hpp"

#include <string>

#include "runbooks/validation.hpp"

namespace klv::runbook_commands {

void register_commands(dispatch::CommandTable& table) {
    table.add("runbook_validate_yaml", [](dispatch::Arg<"content_yaml", std::string> content_yaml) {
        return commands::experience::validate_yaml(*content_yaml);
    });
}

}  // namespace klv::runbook_commands
