#pragma once
// The page's commands of alert rules, maintenance windows and operator alerts. Each takes one
// `now` from the clock it was registered with and holds the database lock for its store work only;
// audit events and the health monitor's wake come after the lock is released.
//
// Module klv_alert_commands (src/operations/alerts/commands/):
// `commands::alerts::register_commands(table, clock)`: the delivery set-up commands of
// `delivery_commands.cpp` (`alert_webhook_save`, `alert_webhook_clear`, `alert_email_save` with its
// password wiped on every path, `alert_email_clear`, `alert_delivery_test` (audited, " · " and the
// classification on failure), `alert_delivery_status`; blocking; a webhook save audited by its
// channel, never its address or host); and `alert_deliveries_list`, the outcomes per alert and
// channel and `register_delivery_reactions`, delivery as the `delivery` stage of
// `fired_alerts::reactions()` (the open alerts of a batch through `deliver_later`, a failure one
// WARN worded from the batch's `Source`), `operator_alerts_list` (retention first),
// `operator_alert_acknowledge`, `alert_rules_list`, `alert_rule_save` (the link through the
// replaceable `set_link_check`, whose default previews the local runbook as it would run and
// refuses with the preview's message; a link in mode "auto" passes `check_run_gates` of the policy
// now (its error unchanged) and `unattended_refusal`, refused on `runbook` with "This runbook
// cannot run automatically: {reason}."; refusals as validation on their field),
// `alert_rule_delete`, `maintenance_windows_list` (activeness computed), `maintenance_window_save`,
// `maintenance_window_delete`; each takes one now from its clock, holds the database lock for its
// store work only and audits and wakes the monitor after it.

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
