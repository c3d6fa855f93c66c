#pragma once
// The SFTP pane's changing commands: create an empty file or a folder, duplicate on the server,
// rename or move, delete, and move one file between this computer and the server through the
// transfer queue. Each works over SFTP where the server has it and through one short POSIX
// shell script where it has not; a duplicate is the server's own cp first, SFTP only when the
// shell is unusable. Nothing replaces an existing target unless asked, and a deletion refuses
// the filesystem root and the home folder (by any spelling that names it) before anything goes.
// Every command audits each outcome and answers null.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::commands::files {

inline constexpr std::string_view kDuplicateMarker = "@@KELVANTRIM_DUPLICATE@@";
inline constexpr std::string_view kHomeRefusedMarker = "@@KELVANTRIM_HOME_REFUSED@@";
inline constexpr std::size_t kDeleteBatch = 200;
// The duplicate script's status when the target is already there.
inline constexpr int kTargetExists = 17;

// How long each command may work; tests shorten them.
struct FileOpLimits {
    std::uint64_t short_session_ms = 120'000;         // create, rename
    std::uint64_t delete_session_ms = 1'800'000;      // delete over SFTP
    std::uint64_t duplicate_session_ms = 21'600'000;  // the SFTP copy
    std::chrono::seconds duplicate_shell{21'600};     // the home and copy scripts
};
FileOpLimits file_op_limits();

// The refusal of a path no deletion may name by its spelling (root, drive root, "." or ".."
// components, "~" or "~user"), or nothing.
std::optional<std::string> refused_deletion(std::string_view path);
std::string refusal_text(std::string_view path);

// The shell fallbacks, each one script (paths as the page sent them; "~" forms stay expandable).
std::string create_script(std::string_view path, bool folder);
std::string rename_script(std::string_view from, std::string_view to, bool overwrite);
// First the home test of every path (a hit prints the marker with its index and exits 18), then
// "s=0", one "rm -rf" line per 200 paths and "exit $s".
std::string delete_script(const std::vector<std::string>& paths);
// The duplicate's copy script: the marker, the target test (exit 17) and the copy.
std::string duplicate_script(std::string_view from, std::string_view to);

// Starts the request as a transfer job, sends the job list to the page while it runs and waits
// for its end: completed is success, anything else remote.operation_failed with its reason.
std::expected<void, DomainError> run_basic_transfer(TransferManager& transfers,
                                                    const models::Server& server,
                                                    TransferRequest request);
// The same with the transfer queue looked up among the application's states.
std::expected<void, DomainError> run_basic_transfer(dispatch::AppHandle app, AppState& state,
                                                    const models::Server& server,
                                                    TransferRequest request);

// The work of sftp_duplicate and sftp_delete on a loaded server, without the lock, policy and
// audit steps (the commands add them; benchmarks measure this).
std::expected<void, DomainError> duplicate_on(TransferManager& transfers,
                                              const models::Server& server, std::string_view from,
                                              std::string_view to);
std::expected<void, DomainError> delete_on(TransferManager& transfers, const models::Server& server,
                                           const std::vector<std::string>& paths);

// sftp_create, sftp_duplicate, sftp_rename, sftp_delete, sftp_download, sftp_upload.
void register_file_ops(dispatch::CommandTable& table);

namespace testing {
void set_file_op_limits(const FileOpLimits& limits);
}  // namespace testing

}  // namespace klv::commands::files
