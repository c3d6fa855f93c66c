#pragma once
// The folder compare and sync commands: sftp_sync_compare (every relative path of a local and a
// server folder with its status), sftp_sync_run (a plan built from a comparison, its copies as
// transfer jobs) and sftp_sync_cancel (either, by run id). Server work goes through short
// scripts with a five-minute limit over the server's master when it has one.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "files/sync/folder_sync.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "ssh/remote_run.hpp"
#include "store/domain_error/domain_error.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::folder_sync {

inline constexpr std::chrono::seconds kScriptLimit{300};

// The server's listing of `folder` (the request's text).
std::expected<Listing, DomainError> list_remote(TransferManager& transfers,
                                                const models::Server& server,
                                                std::string_view folder,
                                                const std::vector<std::string>& excludes,
                                                const child_cancel::Flag& cancel);
// Equal-size files hashed on both sides, in scripts of 5,000 paths.
std::expected<Verdicts, DomainError> content_verdicts(TransferManager& transfers,
                                                      const models::Server& server,
                                                      const std::filesystem::path& local_root,
                                                      std::string_view folder,
                                                      const std::vector<std::string>& candidates,
                                                      const child_cancel::Flag& cancel);

}  // namespace klv::folder_sync

namespace klv::commands::files {

// One sync script over the master (else directly), 300 s, prompts allowed; "stopped" when the
// flag cut it short, "the server took longer than 5 minutes" when the limit did.
std::expected<ssh_manager::RemoteRun, DomainError> sync_script(TransferManager& transfers,
                                                               const models::Server& server,
                                                               const child_cancel::Flag& cancel,
                                                               std::string_view script);

std::expected<folder_sync::Comparison, DomainError> compare_folders(
    TransferManager& transfers, const models::Server& server,
    const std::filesystem::path& local_root, const folder_sync::CompareRequest& request,
    const child_cancel::Flag& cancel);

std::expected<folder_sync::RunOutcome, DomainError> run_folder_sync(
    TransferManager& transfers, clock::Clock& clock, const models::Server& server,
    const std::filesystem::path& local_root, const folder_sync::RunRequest& plan,
    const child_cancel::Flag& cancel);

std::expected<folder_sync::Comparison, DomainError> sftp_sync_compare(
    AppState& state, TransferManager& transfers, std::string_view server_id,
    std::string_view run_id, const folder_sync::CompareRequest& request);
std::expected<folder_sync::RunOutcome, DomainError> sftp_sync_run(
    AppState& state, TransferManager& transfers, clock::Clock& clock, std::string_view server_id,
    std::string_view run_id, const folder_sync::RunRequest& plan);
std::expected<bool, DomainError> sftp_sync_cancel(std::string_view run_id);

// sftp_sync_compare, sftp_sync_run and sftp_sync_cancel; the run's 500 ms pass sleeps on `clock`.
void register_sync_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::commands::files
