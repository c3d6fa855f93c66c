#pragma once
// What an export carries: the workspace read from the database into one document, without
// secrets, without profiles an organisation manages and without what hangs on them.

#include <string>
#include <string_view>
#include <unordered_set>

#include "base/error.hpp"
#include "inventory/backup/document.hpp"
#include "store/sqlite.hpp"

namespace klv::workspace_backup {

using ServerIds = std::unordered_set<std::string>;

// The ids of the local servers an organisation grant manages.
Result<ServerIds> managed_server_ids(sqlite::Connection& c);

// Whether the profile is an organisation's copy: a managed id, or a key file named "org-"
// followed by a UUID in one of its text forms and nothing after it.
bool is_managed_copy(const ServerIds& managed, const models::Server& server);

// False only for a runbook text whose steps cannot use step rules (id, when, timeout_seconds,
// continue_on_error): none of their names is in it and no escape could spell one. The reader
// decides the others; this spares reading every runbook of a large workspace on each export.
bool may_use_step_rules(std::string_view yaml);

// The whole exportable workspace, read through the caller's (locked) connection.
Result<ExportSnapshot> snapshot(sqlite::Connection& c);

}  // namespace klv::workspace_backup
