#pragma once
// The workspace backup commands: an export of the whole workspace into one encrypted file, an
// import that merges such a file into the local store, and the check of a file and passphrase
// that the import would take.
//
// Module klv_backup_commands (src/inventory/backup/commands/): `workspace_backup_export`,
// `workspace_backup_import` and `workspace_backup_check` (the file opened with the passphrase,
// nothing written: the page asks it before its restore question) (blocking;
// `commands::backup::register_commands`), the path check `commands::backup::backup_path`; the
// database lock held for the snapshot and for the restore only.

#include <expected>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "inventory/backup/restore.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::backup {

// The vetted absolute path of a backup file to write (`for_writing`) or read, or a validation
// error on `path`: "backup file: " + the path check's message.
std::expected<std::string, DomainError> backup_path(std::string_view path, bool for_writing);

std::expected<void, DomainError> workspace_backup_export(AppState& state, const std::string& path,
                                                         const std::string& passphrase);
// The restore; the command nudges the sync worker after one that succeeded.
std::expected<workspace_backup::BackupRestoreReport, DomainError> workspace_backup_import(
    AppState& state, const std::string& path, const std::string& passphrase);
// Opens the file with the passphrase and changes nothing: the refusal a restore would give for a
// wrong passphrase or a damaged file, asked before the operator is asked to confirm the restore.
std::expected<void, DomainError> workspace_backup_check(AppState& state, const std::string& path,
                                                        const std::string& passphrase);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::backup
