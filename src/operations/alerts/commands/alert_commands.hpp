#pragma once
// The page's commands of alert rules, maintenance windows and operator alerts. Each takes one
// `now` from the clock it was registered with and holds the database lock for its store work only;
// audit events and the health monitor's wake come after the lock is released.

#include <expected>
#include <functional>
#include <string>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::alerts {

// Checks that a rule may link the runbook of that id (untrimmed): the default previews the local
// runbook as it would run, refusing on `runbook` "no runbook with this id" or the preview's own
// message.
using LinkCheck = std::function<std::expected<void, DomainError>(database::Connection&,
                                                                 const std::string& runbook_id)>;
// Installs the check; an empty function puts the default back.
void set_link_check(LinkCheck check);

inline constexpr std::string_view kNoRunbook = "no runbook with this id";

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::commands::alerts
