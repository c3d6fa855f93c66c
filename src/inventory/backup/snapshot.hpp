#pragma once
// What an export carries: the workspace read from the database into one document, without
// secrets, without profiles an organisation manages and without what hangs on them.

#include <string>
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

// The whole exportable workspace, read through the caller's (locked) connection.
Result<ExportSnapshot> snapshot(sqlite::Connection& c);

}  // namespace klv::workspace_backup
