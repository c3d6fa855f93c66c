#pragma once
// The FTP pane's commands: list, create, upload, download, duplicate, rename, delete and change
// mode, each one ftp_manager operation on the command's own thread. Every command refuses while
// the app is locked, builds its audit event, loads the server for file access under
// "protocols.ftp" (and the transfer key of a copy), takes its FTP profile, runs the operation and
// audits the outcome (ftp_list only a denial). A server that refuses AUTH TLS is used unencrypted
// only when the call says `allowPlain`; otherwise the refusal is a validation error on
// "allowPlain" that the page turns into a question.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "files/access/ftp.hpp"
#include "files/access/ftp_listing.hpp"
#include "models/remote_file.hpp"
#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::files {

inline constexpr std::string_view kFtpNotEnabled =
    "FTP is not enabled for this server profile; enable FTP and set its port and password in the "
    "profile first";

// The server as its FTP profile when its protocols include "ftp", its password read from the
// server's outside manager or the keyring when an operation needs it.
std::expected<ftp_manager::FtpProfile, DomainError> ftp_profile(AppState& state,
                                                                const models::Server& server,
                                                                bool allow_plain);

// The refusal of a plain run the operator has not agreed to, worded for the page.
DomainError plain_refusal(const ftp_manager::FtpProfile& profile);

// The entries and how many names were left out (the page says so beside the listing).
std::expected<ftp_manager::FtpListing, DomainError> ftp_list(AppState& state,
                                                             std::string_view server_id,
                                                             std::string_view path,
                                                             bool allow_plain);
std::expected<void, DomainError> ftp_create(AppState& state, std::string_view server_id,
                                            std::string_view path, bool folder, bool allow_plain);
// A copy with a run id can be stopped by ftp_cancel with that id while it runs.
std::expected<void, DomainError> ftp_upload(AppState& state, std::string_view server_id,
                                            std::string_view local_path,
                                            std::string_view remote_dir, bool allow_plain,
                                            std::optional<std::string_view> run_id = {});
std::expected<void, DomainError> ftp_download(AppState& state, std::string_view server_id,
                                              std::string_view remote_path,
                                              std::string_view local_path, bool allow_plain,
                                              std::optional<std::string_view> run_id = {});
// Ends the running copy of that run id: true while it runs.
std::expected<bool, DomainError> ftp_cancel(std::string_view run_id);
std::expected<void, DomainError> ftp_duplicate(AppState& state, std::string_view server_id,
                                               std::string_view from, std::string_view to,
                                               bool allow_plain);
std::expected<void, DomainError> ftp_rename(AppState& state, std::string_view server_id,
                                            std::string_view from, std::string_view to,
                                            bool overwrite, bool allow_plain);
std::expected<void, DomainError> ftp_delete(AppState& state, std::string_view server_id,
                                            std::string_view remote_path, bool allow_plain);
std::expected<void, DomainError> ftp_chmod(AppState& state, std::string_view server_id,
                                           std::string_view remote_path, std::string_view mode,
                                           bool allow_plain);

// The eight commands, on threads of their own, and ftp_cancel, which answers at once.
void register_ftp_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::files
