#include <sys/stat.h>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/sync/commands.hpp"
#include "files/sync/folder_sync.hpp"
#include "operations/hosts/remote_permissions.hpp"
#include "os/shell.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::folder_sync {

namespace {

models::CommandOutput output_of(const Reply& run) {
    return {std::string(run.stdout_text), std::string(run.stderr_text), run.exit_code,
            run.exit_code == 0};
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            return lines;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

}  // namespace

std::string_view home_check() {
    return "r=$(pwd -P); h=$(cd 2>/dev/null && pwd -P)\n"
           "if [ -z \"$h\" ] || [ \"$r\" = / ]; then echo KLV_REFUSED; exit 3; fi\n"
           "case \"$h/\" in \"$r\"/*) echo KLV_REFUSED; exit 3;; esac\n";
}

std::string end_line() {
    return "echo KLV_SYNC_END\n";
}

std::string prologue(std::string_view folder) {
    return fmt::format("echo KLV_SYNC\ncd {} 2>/dev/null || {{ echo {}; exit 1; }}\n",
                       transfer_manager::remote_shell_path(folder), kNoFolderMarker);
}

std::string_view link_check() {
    return "klv_linked() { klv_r=$2; klv_a=.; while :; do case $klv_r in */*) ;; *) return 1;; "
           "esac; klv_a=$klv_a/${klv_r%%/*}; klv_r=${klv_r#*/}; if [ -h \"$klv_a\" ]; then "
           "printf '%s %s %s\\n' KLV_LINKED \"$1\" \"${klv_a#./}\"; return 0; fi; done; }\n";
}

std::map<std::size_t, std::string> linked_entries(const std::vector<std::string_view>& lines) {
    std::map<std::size_t, std::string> out;
    const std::string prefix = std::string(kLinkedMarker) + " ";
    for (const auto line : lines) {
        if (!line.starts_with(prefix)) continue;
        const auto rest = line.substr(prefix.size());
        const auto space = rest.find(' ');
        if (space == std::string_view::npos || space == 0) continue;
        std::size_t index = 0;
        bool digits = true;
        for (const char c : rest.substr(0, space)) {
            if (c < '0' || c > '9' || index > (SIZE_MAX - 9) / 10) {
                digits = false;
                break;
            }
            index = index * 10 + std::size_t(c - '0');
        }
        if (digits) out.emplace(index, std::string(rest.substr(space + 1)));
    }
    return out;
}

std::string linked_reason(std::string_view parent) {
    return fmt::format("left alone: {} is a symbolic link on the server now", parent);
}

std::string words(const std::vector<std::string>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += ' ';
        out += shell::quote("./" + p);
    }
    return out;
}

std::string text(const std::filesystem::path& path) {
    return platform::ordinary_path(utf8::to_lossy(path.native())).string();
}

Result<std::string_view> after_marker(const Reply& run, std::string_view step) {
    constexpr std::string_view marker = "KLV_SYNC\n";
    std::size_t at = 0;
    // The marker is a whole line: at the start of the output or after a line feed.
    while ((at = run.stdout_text.find(marker, at)) != std::string_view::npos) {
        if (at == 0 || run.stdout_text[at - 1] == '\n')
            return run.stdout_text.substr(at + marker.size());
        at += 1;
    }
    if (run.exit_code == 255 || sftp_client::is_connection_failure(run.stderr_text))
        return std::unexpected(
            remote_permissions::failure(output_of(run), fmt::format("cannot {}", step)));
    return std::unexpected(
        Error("synchronizing folders needs a shell on the server, and this account has none"));
}

Result<std::vector<std::string_view>> finished(const Reply& run, std::string_view step,
                                               std::string_view folder) {
    const auto reply = KLV_TRY(after_marker(run, step));
    auto lines = split_lines(reply);
    for (const auto line : lines)
        if (line == kNoFolderMarker)
            return std::unexpected(
                Error(fmt::format("cannot {} in {}: {}", step, folder, kNoFolderText)));
    for (const auto line : lines)
        if (line == kRefusedMarker)
            return std::unexpected(Error(fmt::format(
                "Mirror does not delete on the server in {}: it is /, the account's home folder "
                "or a folder that holds it",
                folder)));
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == kEndMarker) {
            lines.resize(i);
            return lines;
        }
    return std::unexpected(
        remote_permissions::failure(output_of(run), fmt::format("cannot {} in {}", step, folder)));
}

klv::Status check_done(const Reply& run, std::string_view step, std::string_view folder) {
    KLV_TRY(finished(run, step, folder));
    return {};
}

Result<DeletionReply> deletion_reply(const Reply& run, std::string_view folder) {
    const auto lines = KLV_TRY(finished(run, "delete", folder));
    DeletionReply reply;
    for (const auto line : lines)
        if (line.starts_with("KLV_KEPT ")) reply.kept.emplace(line.substr(9));
    reply.linked = linked_entries(lines);
    return reply;
}

Result<std::set<std::string>> kept_paths(const Reply& run, std::string_view folder) {
    return KLV_TRY(deletion_reply(run, folder)).kept;
}

Result<std::filesystem::path> local_target(const std::filesystem::path& folder,
                                           std::string_view relative) {
    std::filesystem::path path = folder;
    std::size_t start = 0;
    while (true) {
        const auto slash = relative.find('/', start);
        const auto piece = relative.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        path /= std::string(piece);
        if (slash == std::string_view::npos) return path;
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
            return std::unexpected(Error(fmt::format("{} is a link or not a folder", text(path))));
        start = slash + 1;
    }
}

klv::Status check_remote_root(std::string_view folder) {
    if (auto checked = remote_permissions::check_path(folder); !checked)
        return std::unexpected(checked.error());
    if (folder.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::unexpected(Error("the server folder must be on one line"));
    return {};
}

}  // namespace klv::folder_sync

namespace klv::commands::files {

std::expected<ssh_manager::RemoteRun, DomainError> sync_script(TransferManager& transfers,
                                                               const models::Server& server,
                                                               const child_cancel::Flag& cancel,
                                                               std::string_view script) {
    const auto socket = transfers.master_or_direct_with(server, false);
    auto run =
        socket ? transfers.run_over_master_bounded(server, *socket, script, cancel,
                                                   folder_sync::kScriptLimit)
               : ssh_manager::run_remote_with(server, server.route, ssh_manager::RunMode::script,
                                              script, cancel, folder_sync::kScriptLimit);
    if (!run) return std::unexpected(connect_server::remote_error(run.error()));
    if (run->interrupted) {
        if (cancel && cancel->load()) return std::unexpected(DomainError::remote("stopped"));
        return std::unexpected(DomainError::remote("the server took longer than 5 minutes"));
    }
    return std::move(*run);
}

}  // namespace klv::commands::files
