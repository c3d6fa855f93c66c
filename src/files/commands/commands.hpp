#pragma once
// The SFTP pane's reading commands: which way a server's files were last reached, one folder,
// the remote home folder, one path's status, and the folder names a terminal completes a typed
// path with. Each loads the server under the "protocols.sftp" policy for file access, reaches it
// over its shared master when one answers (else directly), uses SFTP where the server has it and
// shell commands where it has not, and audits only a denial.
//
// Module klv_file_commands (src/files/commands/): the SFTP pane's reading commands
// (`commands::files::register_commands`): `sftp_transport` (`TransportNote` from the remembered
// transports), and on their own threads `sftp_list` (the `SftpListing`), `sftp_stat` (a link as
// itself), `sftp_home` (REALPATH of "." over SFTP, else `home_script` through the file route's
// shell runner) and `terminal_path_entries` (`completable_folder`, `path_entries`: byte order, 500
// names, `PathEntries`; `has_control`, which the changing commands check names with too), each
// loaded with `connect_server` under "protocols.sftp" for file access, run through
// `TransferManager::with_file_route` and audited only when denied; the records `PathEntries` and
// `TransportNote`; the changing commands (`file_ops.hpp`: `register_file_ops` with `sftp_create`,
// `sftp_duplicate` (the server's cp run by the copy script first, SFTP only when the shell is
// unusable), `sftp_rename`, `sftp_delete` (every path checked before anything goes: roots, dot
// components and "~user" by spelling, then the home folder as `sftp_home` finds it made canonical
// against each path's canonical parent and last name, so a link to it is only a link),
// `sftp_download`, `sftp_upload` and `run_basic_transfer` (start, `track_transfers`, `wait`); the
// shell fallbacks `create_script`, `rename_script`, `delete_script`, `duplicate_script`;
// `FileOpLimits`, shortened by tests) and the permissions editor (`permissions.hpp`:
// `register_permissions` with `sftp_permissions_probe`, `sftp_permissions_count` and
// `sftp_permissions_apply`, `PermissionsProbe`, `probe_script`, `count_script`, `change_refusal`,
// `change_script` with `chown -h` and `chgrp -h` (a recursive change runs each `find -exec` batch
// through `checked_batch`, which leaves an entry alone when a folder below the chosen one on its
// way is now a link), `PermissionLimits`), each on its own thread and audited as it changes
// something; the remote text editor (`text_editor.hpp`, `register_editor_commands`:
// `sftp_text_open` and `sftp_text_save` on their own threads, `editor_open_limit` read fresh from
// the settings, `editable_stat` (links followed, a regular file only), `fetch_remote` and
// `put_remote` as transfer jobs through a `ScratchDir` (`run_basic_transfer`), not `listed` among
// the operator's transfers, `save_text` with the version check (size, time when known, hash of a
// fresh fetch) and the backup "{path}.klv-bak": whatever stands at its name removed as itself first
// (`remove_backup_target`: SFTP REMOVE, else `rm -f --`; a folder there fails the save before the
// file is touched), then written as a new file and given the file's mode (`backup_mode`); a
// too-large open and a conflict audit nothing); the remote search (`search.hpp`,
// `register_search_commands` with its limit: `sftp_search` on its own thread under a run id held
// with `remote_stream::hold`, the pattern checks, `search_name_pattern`, `search_script` with the
// marker, the low-priority prefix and 501 lines (a content search's file followed by its first
// matching line, "m ", at most `kMaxLineBytes`), read by `remote_search::parse` with the real
// connection-failure and failure helpers; `sftp_search_cancel`, synchronous); the FTP pane's
// commands (`ftp_commands.hpp`, `register_ftp_commands`): `ftp_list` (the `FtpListing`; audited
// only when denied), `ftp_create`, `ftp_upload` and `ftp_download` (an optional run id held with
// `remote_stream::hold`, which `ftp_cancel`, synchronous, raises), `ftp_duplicate`, `ftp_rename`,
// `ftp_delete`, `ftp_chmod`, each on its own thread through `connect_server` under "protocols.ftp"
// for file access, `ftp_profile` (the password read through
// `commands::secret_managers::server_password`), the optional `allowPlain` and its refusal as a
// validation error on "allowPlain" (`plain_refusal`), and " · unencrypted" in the audit detail of a
// change that ran plain.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "models/remote_file.hpp"

namespace klv::commands::files {

// Names for completing a folder path: at most kMaxPathEntries, `truncated` when more qualified.
struct PathEntries {
    std::vector<std::string> names;
    bool truncated = false;

    bool operator==(const PathEntries&) const = default;
};

// How the server's files were last reached in this run: "sftp", or "shell" with the reason SFTP
// did not start; both null when nothing is remembered.
struct TransportNote {
    std::optional<std::string> transport;
    std::optional<std::string> reason;

    bool operator==(const TransportNote&) const = default;
};

inline constexpr std::size_t kMaxPathEntries = 500;
inline constexpr std::size_t kMaxCompletedPath = 4096;
inline constexpr std::string_view kHomeContext = "cannot resolve the remote home directory";

// An absolute path of at most 4096 bytes without control characters (below 32, 127 to 159).
bool completable_folder(std::string_view path);
// Whether the UTF-8 text holds a control character (below 32, 127 to 159).
bool has_control(std::string_view text);
// The entries a completion offers: no "", ".", "..", names with "/" or a control character, and
// hidden names only when asked; a folder or a link to one gets a trailing "/"; byte order; the
// first 500.
PathEntries path_entries(const std::vector<models::RemoteFile>& entries, bool include_hidden);
// The shell fallback of the home folder: HOME when set and not empty, else the working folder,
// printed after the home marker.
std::string_view home_script();
TransportNote transport_note(std::string_view server_id);

// sftp_transport, sftp_list, sftp_stat, sftp_home, terminal_path_entries.
void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::files

template <>
struct klv::records::Schema<klv::commands::files::PathEntries> {
    using R = klv::commands::files::PathEntries;
    static constexpr std::string_view name = "PathEntries";
    static constexpr auto fields =
        std::tuple{field("names", &R::names), field("truncated", &R::truncated)};
};

template <>
struct klv::records::Schema<klv::commands::files::TransportNote> {
    using R = klv::commands::files::TransportNote;
    static constexpr std::string_view name = "TransportNote";
    static constexpr auto fields =
        std::tuple{field("transport", &R::transport), field("reason", &R::reason)};
};
