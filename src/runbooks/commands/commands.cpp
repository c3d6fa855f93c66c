#include "runbooks/commands/commands.hpp"

#include <expected>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "models/runbook.hpp"
#include "runbooks/validation.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/rows/rows.hpp"

namespace klv::runbook_commands {

void register_commands(dispatch::CommandTable& table) {
    table.add("runbook_validate_yaml", [](dispatch::Arg<"content_yaml", std::string> content_yaml) {
        return commands::experience::validate_yaml(*content_yaml);
    });
    // Built-in runbooks first, then by name: the order the library shows.
    table.add("runbooks_list",
              [](AppState& state) -> std::expected<std::vector<models::Runbook>, DomainError> {
                  auto db = state.db.lock();
                  auto runbooks = database::list_runbooks(*db);
                  if (!runbooks) return std::unexpected(DomainError::internal(runbooks.error()));
                  return std::move(*runbooks);
              });
}

}  // namespace klv::runbook_commands
