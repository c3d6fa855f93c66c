#pragma once
// The audit log commands of the page: `audit_log_list` (a filtered page of the log, newest
// first), `audit_log_verify` (the hash chain walked from the checkpoint to the head) and
// `audit_log_export` (a private CSV or JSON file of the matching rows, itself audited). None runs
// while the workspace is locked.

#include "app/dispatch/command_table.hpp"

namespace klv::audit_log {

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::audit_log
