#include "files/commands/commands.hpp"

#include <algorithm>
#include <atomic>
#include <expected>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "files/access/sftp_manager.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/redaction/redaction.hpp"
#include "transfers/transfer_manager.hpp"

namespace klv::commands::files {

namespace {

using audit_log::AuditAction;
using audit_log::AuditEvent;

// The refusal event of a reading command: emitted only when the command is denied.
AuditEvent denial_event(std::string_view server_id, std::optional<std::string_view> target,
                        std::string_view command) {
    AuditEvent event(AuditAction::kPolicyDenied);
    event.server_id = std::string(server_id);
    if (target) event.target = std::string(*target);
    event.detail = std::string(command);
    return event;
}

// The frame of a reading command after its lock test: the server loaded for file access under
// "protocols.sftp", then `work(route, runner)` over the server's file route.
template <class T, class Work>
std::expected<T, DomainError> over_file_route(AppState& state, TransferManager& transfers,
                                              std::string_view server_id, Work&& work) {
    auto server = KLV_TRY(connect_server::connect_server(state, server_id, {"protocols.sftp"},
                                                         connect_server::GrantCapability::files));
    return transfers.with_file_route(
        server, [&](const FileRoute& route, const TransferManager::ShellRunner& runner) {
            return std::forward<Work>(work)(route, runner);
        });
}

std::expected<std::string, DomainError> home_failure(std::string_view detail) {
    return std::unexpected(DomainError::remote(fmt::format("{}: {}", kHomeContext, detail)));
}

std::expected<std::string, DomainError> home_over_sftp(sftp_manager::SftpSession& session) {
    session.extend_deadline(sftp_manager::kOperationBudgetMs);
    auto home = [&]() -> sftp_client::SftpResult<std::string> {
        auto start = session.client().realpath();
        if (!start) return start;
        if (auto normal = sftp_manager::normalize_home(*start)) return std::move(*normal);
        return sftp_client::sftp_fail(sftp_client::SftpError::protocol(
            fmt::format("the start directory {} is not absolute", records::quote_text(*start))));
    }();
    if (!home) {
        auto explained = session.explain(std::move(home.error()));
        session.close();
        return home_failure(explained.display());
    }
    session.close();
    return std::move(*home);
}

std::expected<std::string, DomainError> home_over_shell(
    const TransferManager::ShellRunner& runner) {
    auto run = runner(home_script());
    if (!run) return home_failure(run.error().display());
    if (!run->success) {
        const std::string_view err = utf8::trim(run->stderr_text);
        if (!err.empty()) return home_failure(err);
        return home_failure(fmt::format("the shell exited with status {}", run->exit_code));
    }
    if (auto home = sftp_manager::parse_home(run->stdout_text)) return std::move(*home);
    return std::unexpected(
        DomainError::remote("the remote host did not report an absolute home directory"));
}

std::expected<std::string, DomainError> remote_home(const FileRoute& route,
                                                    const TransferManager::ShellRunner& runner) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto opened = sftp_manager::open_transport(route, cancel, sftp_manager::shutting_down());
    if (!opened) return home_failure(opened.error().display());
    if (*opened) return home_over_sftp(**opened);
    return home_over_shell(runner);
}

bool is_control(char32_t c) {
    return c < 32 || (c >= 127 && c <= 159);
}

}  // namespace

bool has_control(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        if (is_control(utf8::decode_at(text, i, length))) return true;
        i += std::max<std::size_t>(length, 1);
    }
    return false;
}

bool completable_folder(std::string_view path) {
    return !path.empty() && path.starts_with('/') && path.size() <= kMaxCompletedPath &&
           !has_control(path);
}

PathEntries path_entries(const std::vector<models::RemoteFile>& entries, bool include_hidden) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        const std::string& name = entry.name;
        if (name.empty() || name == "." || name == "..") continue;
        if (name.starts_with('.') && !include_hidden) continue;
        if (name.find('/') != std::string::npos || has_control(name)) continue;
        const bool folder = entry.is_dir || entry.link_target_dir.value_or(false);
        names.push_back(folder ? name + "/" : name);
    }
    std::sort(names.begin(), names.end());  // std::string compares as unsigned bytes
    PathEntries out;
    out.truncated = names.size() > kMaxPathEntries;
    if (out.truncated) names.resize(kMaxPathEntries);
    out.names = std::move(names);
    return out;
}

std::string_view home_script() {
    return "if [ -n \"${HOME:-}\" ]; then h=$HOME; else h=$(pwd); fi; "
           "printf '__KELVANTRIM_HOME__:%s\\n' \"$h\"\n";
}

TransportNote transport_note(std::string_view server_id) {
    TransportNote note;
    const auto info = sftp_manager::transport_info(server_id);
    if (!info) return note;
    const auto& [shell_only, reason] = *info;
    note.transport = shell_only ? "shell" : "sftp";
    if (shell_only && reason) note.reason = redaction::redact(*reason);
    return note;
}

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    // Reads a note in memory only; the gate is its lock test.
    table.add("sftp_transport",
              [](Arg<"server_id", std::string> server_id) { return transport_note(*server_id); });
    table.add_blocking(
        "sftp_list",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path) -> std::expected<sftp_manager::SftpListing, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = denial_event(*server_id, *path, "sftp_list");
            // The entries and how many names were left out (the page says so beside them).
            return audit_log::denied_only(
                std::move(event),
                over_file_route<sftp_manager::SftpListing>(
                    state, transfers, *server_id, [&](const FileRoute& route, const auto& runner) {
                        return connect_server::remote_err(
                            sftp_manager::list_folder(route, *path, runner));
                    }));
        });
    table.add_blocking(
        "sftp_stat",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path) -> std::expected<models::RemoteStat, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = denial_event(*server_id, *path, "sftp_stat");
            return audit_log::denied_only(
                std::move(event),
                over_file_route<models::RemoteStat>(
                    state, transfers, *server_id, [&](const FileRoute& route, const auto& runner) {
                        // A link is reported as itself.
                        return connect_server::remote_err(
                            sftp_manager::stat(route, *path, false, runner));
                    }));
        });
    table.add_blocking(
        "sftp_home",
        [](AppState& state, TransferManager& transfers,
           Arg<"server_id", std::string> server_id) -> std::expected<std::string, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = denial_event(*server_id, std::nullopt, "sftp_home");
            return audit_log::denied_only(
                std::move(event),
                over_file_route<std::string>(state, transfers, *server_id, remote_home));
        });
    table.add_blocking(
        "terminal_path_entries",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path,
           Arg<"include_hidden", bool> include_hidden) -> std::expected<PathEntries, DomainError> {
            KLV_TRY(require_unlocked(state));
            if (!completable_folder(*path))
                return std::unexpected(
                    DomainError::validation("path", "an absolute folder path is required"));
            auto event = denial_event(*server_id, *path, "terminal_path_entries");
            return audit_log::denied_only(
                std::move(event),
                over_file_route<PathEntries>(state, transfers, *server_id,
                                             [&](const FileRoute& route, const auto& runner)
                                                 -> std::expected<PathEntries, DomainError> {
                                                 auto entries = KLV_TRY(connect_server::remote_err(
                                                     sftp_manager::list_dir(route, *path, runner)));
                                                 return path_entries(entries, *include_hidden);
                                             }));
        });
}

}  // namespace klv::commands::files
