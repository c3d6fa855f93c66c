#pragma once
// The built-in editor of remote text files: open a file as text with the version stamp of the
// bytes read, and save edited text back only while the file still matches that stamp. The bytes
// travel as ordinary transfer jobs through a private scratch folder, so every open and save shows
// in the transfer list. The helpers below are also what external editing builds on.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "files/access/scratch.hpp"
#include "models/remote_file.hpp"
#include "models/server.hpp"
#include "ssh/remote_text.hpp"
#include "store/domain_error/domain_error.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::commands::files {

// The most text a save sends.
inline constexpr std::uint64_t kEditorSaveCap = 64ull * 1024 * 1024;
inline constexpr std::string_view kEditorSaveCapMessage = "the editor saves files of up to 64 MiB";
// The previous server copy kept beside the edited file when the setting asks for it.
inline constexpr std::string_view kBackupSuffix = ".klv-bak";

// The open limit in bytes: `editor_max_file_mib` MiB, read fresh from the settings.
std::expected<std::uint64_t, DomainError> editor_open_limit(AppState& state);

// The path's status with links followed; anything but a regular file is refused on "path".
std::expected<models::RemoteStat, DomainError> editable_stat(TransferManager& transfers,
                                                             const models::Server& server,
                                                             std::string_view path);

// The whole remote file, downloaded as a transfer job into a scratch folder of its own.
std::expected<std::string, DomainError> fetch_remote(TransferManager& transfers,
                                                     const models::Server& server,
                                                     std::string_view path);

// Writes `bytes` to the remote path as an upload job from a private file in `scratch`.
std::expected<void, DomainError> put_remote(TransferManager& transfers,
                                            const models::Server& server,
                                            const ftp_manager::ScratchDir& scratch,
                                            std::string_view path, std::string_view bytes);

// Removes whatever is at `path` as itself (a link goes as a link); nothing there is fine, a
// folder there is a failure. The backup is written as a new file after this, so that a link
// planted at its name is never written through.
std::expected<void, DomainError> remove_backup_target(TransferManager& transfers,
                                                      const models::Server& server,
                                                      std::string_view path);

// The permission bits a backup gets from the edited file's stat `mode`: an optional "+", octal
// digits only, no 32-bit overflow; the lowest nine bits as four octal digits ("0644").
std::optional<std::string> backup_mode(std::string_view mode);

// The checked save: the version compared unless `overwrite`, the backup when the settings keep
// one, the new content, and the new stamp.
std::expected<remote_text::TextSave, DomainError> save_text(
    AppState& state, TransferManager& transfers, const models::Server& server,
    std::string_view path, std::string_view content, const remote_text::TextVersion& expected,
    bool overwrite);

// sftp_text_open, sftp_text_save.
void register_editor_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::files
