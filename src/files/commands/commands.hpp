#pragma once
// The SFTP pane's reading commands: which way a server's files were last reached, one folder,
// the remote home folder, one path's status, and the folder names a terminal completes a typed
// path with. Each loads the server under the "protocols.sftp" policy for file access, reaches it
// over its shared master when one answers (else directly), uses SFTP where the server has it and
// shell commands where it has not, and audits only a denial.
//
// Module klv_file_commands (src/files/commands/): the SFTP pane's commands (`commands.hpp`:
// `sftp_transport`, `sftp_list`, `sftp_stat`, `sftp_home`, `terminal_path_entries`, each on its own
// thread, loaded with `connect_server` under "protocols.sftp" and run through
// `TransferManager::with_file_route`); the changing commands (`file_ops.hpp`) and the permissions
// editor (`permissions.hpp`), audited as they change something; the remote text editor
// (`text_editor.hpp`); the remote search (`search.hpp`); the FTP pane's commands
// (`ftp_commands.hpp`), whose plain (unencrypted) runs need `allowPlain` and say so in the audit.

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
