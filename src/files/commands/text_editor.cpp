#include "files/commands/text_editor.hpp"

#include <algorithm>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/event.hpp"
#include "audit_log/export.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "files/access/listing.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/commands/file_ops.hpp"
#include "files/local/file_event.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"
#include "transfers/paths/paths.hpp"

namespace klv::commands::files {

namespace {

using audit_log::AuditAction;

struct EditorSettings {
    std::uint64_t limit = 0;
    bool keep_backup = false;
};

std::expected<EditorSettings, DomainError> editor_settings(AppState& state) {
    auto db = state.db.lock();
    auto settings = database::load_settings(*db);
    if (!settings) return std::unexpected(DomainError::internal(settings.error()));
    return EditorSettings{std::uint64_t{settings->editor_max_file_mib} * 1024 * 1024,
                          settings->editor_keep_backup};
}

std::string scratch_name() {
    std::string id = uuid_v4();
    std::erase(id, '-');
    return id;
}

std::expected<remote_text::TextOpen, DomainError> open_text(AppState& state,
                                                            TransferManager& transfers,
                                                            const models::Server& server,
                                                            std::string_view path) {
    const std::uint64_t limit = KLV_TRY(editor_open_limit(state));
    const auto st = KLV_TRY(editable_stat(transfers, server, path));
    if (st.size && *st.size > limit) return remote_text::OpenTooLarge{*st.size, limit};
    auto bytes = KLV_TRY(fetch_remote(transfers, server, path));
    return remote_text::classify(std::move(bytes), limit, st.modified);
}

}  // namespace

std::expected<std::uint64_t, DomainError> editor_open_limit(AppState& state) {
    return KLV_TRY(editor_settings(state)).limit;
}

std::expected<models::RemoteStat, DomainError> editable_stat(TransferManager& transfers,
                                                             const models::Server& server,
                                                             std::string_view path) {
    auto st = KLV_TRY(transfers.with_file_route(
        server, [&](const FileRoute& route, const TransferManager::ShellRunner& runner) {
            return connect_server::remote_err(sftp_manager::stat(route, path, true, runner));
        }));
    if (st.kind != "file")
        return std::unexpected(DomainError::validation(
            "path", fmt::format("{} is not a regular file, so it cannot be edited", path)));
    return st;
}

std::expected<std::string, DomainError> fetch_remote(TransferManager& transfers,
                                                     const models::Server& server,
                                                     std::string_view path) {
    auto scratch = ftp_manager::ScratchDir::create();
    if (!scratch) return std::unexpected(DomainError::internal(scratch.error()));
    const auto local = scratch->path() / "remote";
    TransferRequest request;
    request.server_id = server.id;
    request.direction = TransferDirection::download;
    request.source = std::string(path);
    request.destination = local.string();
    // The editors' private copies are not the operator's transfers.
    request.listed = false;
    KLV_TRY(run_basic_transfer(transfers, server, std::move(request)));
    // Read in one piece: a character at a time costs 20 ms for 5 MiB.
    const auto unreadable = [] {
        return std::unexpected(DomainError::internal("cannot read the downloaded copy"));
    };
    std::ifstream in(local, std::ios::binary | std::ios::ate);
    if (!in) return unreadable();
    const std::streamoff size = in.tellg();
    if (size < 0 || !in.seekg(0)) return unreadable();
    std::string bytes(static_cast<std::size_t>(size), '\0');
    if (!in.read(bytes.data(), size) || in.gcount() != size) return unreadable();
    return bytes;
}

std::expected<void, DomainError> put_remote(TransferManager& transfers,
                                            const models::Server& server,
                                            const ftp_manager::ScratchDir& scratch,
                                            std::string_view path, std::string_view bytes) {
    const auto local = scratch.path() / scratch_name();
    if (auto written = audit_log::export_file::write_private_file(local, bytes); !written)
        return std::unexpected(DomainError::internal(written.error()));
    TransferRequest request;
    request.server_id = server.id;
    request.direction = TransferDirection::upload;
    request.source = local.string();
    request.destination = std::string(path);
    request.listed = false;
    auto done = run_basic_transfer(transfers, server, std::move(request));
    std::error_code ignored;
    std::filesystem::remove(local, ignored);
    return done;
}

std::expected<void, DomainError> remove_backup_target(TransferManager& transfers,
                                                      const models::Server& server,
                                                      std::string_view path) {
    const std::string context = fmt::format("cannot replace the backup {}", path);
    return transfers.with_file_route(
        server,
        [&](const FileRoute& route,
            const TransferManager::ShellRunner& runner) -> std::expected<void, DomainError> {
            auto opened = sftp_manager::open_transport(route, sftp_manager::shutting_down(),
                                                       sftp_manager::shutting_down());
            if (!opened)
                return std::unexpected(DomainError::remote(
                    redaction::redact(fmt::format("{}: {}", context, opened.error().display()))));
            if (*opened) {
                auto& session = **opened;
                session.extend_deadline(sftp_manager::kOperationBudgetMs);
                auto resolved = sftp_manager::resolve_path(session.client(), path);
                sftp_client::SftpStatus removed =
                    resolved ? session.client().remove(*resolved)
                             : sftp_client::SftpStatus(std::unexpected(resolved.error()));
                // REMOVE takes a link itself, never its target; a folder is refused.
                if (!removed && !removed.error().is_status(2)) {
                    auto explained = session.explain(removed.error());
                    session.close();
                    return std::unexpected(DomainError::remote(
                        redaction::redact(fmt::format("{}: {}", context, explained.display()))));
                }
                session.close();
                return {};
            }
            if (auto ok = transfer_manager::check_remote_home_prefix(path); !ok)
                return std::unexpected(DomainError::remote(ok.error().message()));
            auto run = KLV_TRY(connect_server::remote_err(
                runner(fmt::format("rm -f -- {}\n", transfer_manager::remote_shell_path(path)))));
            if (run.success) return {};
            const std::string_view err = utf8::trim(run.stderr_text);
            return std::unexpected(DomainError::remote(fmt::format(
                "{}: {}", context,
                err.empty() ? fmt::format("the remote command exited with status {}", run.exit_code)
                            : std::string(err))));
        });
}

std::optional<std::string> backup_mode(std::string_view mode) {
    if (mode.starts_with('+')) mode.remove_prefix(1);
    if (mode.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : mode) {
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<std::uint64_t>(c - '0');
        if (value > 0xffffffffull) return std::nullopt;
    }
    return fmt::format("{:04o}", value & 0777);
}

std::expected<remote_text::TextSave, DomainError> save_text(
    AppState& state, TransferManager& transfers, const models::Server& server,
    std::string_view path, std::string_view content, const remote_text::TextVersion& expected,
    bool overwrite) {
    const bool keep_backup = KLV_TRY(editor_settings(state)).keep_backup;
    const auto before = KLV_TRY(editable_stat(transfers, server, path));
    std::optional<std::string> previous;
    if (!overwrite) {
        if (!before.size || *before.size != expected.size) return remote_text::SaveConflict{};
        if (expected.modified && before.modified != expected.modified)
            return remote_text::SaveConflict{};
        previous = KLV_TRY(fetch_remote(transfers, server, path));
        if (remote_text::sha256_hex(*previous) != expected.sha256)
            return remote_text::SaveConflict{};
    }
    auto scratch = ftp_manager::ScratchDir::create();
    if (!scratch) return std::unexpected(DomainError::internal(scratch.error()));
    if (keep_backup) {
        if (!previous) previous = KLV_TRY(fetch_remote(transfers, server, path));
        const std::string backup = std::string(path) + std::string(kBackupSuffix);
        KLV_TRY(remove_backup_target(transfers, server, backup));
        KLV_TRY(put_remote(transfers, server, *scratch, backup, *previous));
        if (before.mode)
            if (auto mode = backup_mode(*before.mode))
                KLV_TRY(connect_server::remote_err(transfers.chmod(server, backup, *mode)));
    }
    KLV_TRY(put_remote(transfers, server, *scratch, path, content));
    remote_text::TextVersion version;
    version.size = content.size();
    version.sha256 = remote_text::sha256_hex(content);
    if (auto after = editable_stat(transfers, server, path)) version.modified = after->modified;
    return remote_text::SaveDone{std::move(version)};
}

void register_editor_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking(
        "sftp_text_open",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path) -> std::expected<nlohmann::ordered_json, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = file_event(AuditAction::kFileDownload, *server_id, *path, "sftp · editor");
            auto opened = [&]() -> std::expected<remote_text::TextOpen, DomainError> {
                auto server = KLV_TRY(connect_server::connect_server(
                    state, *server_id, {"protocols.sftp", "transfers.download"},
                    connect_server::GrantCapability::files));
                return open_text(state, transfers, server, *path);
            }();
            // Refusing a file for its size is no access to it: only the others are audited.
            if (!(opened && std::holds_alternative<remote_text::OpenTooLarge>(*opened)))
                audit_log::writer::emit(audit_log::with_result(std::move(event), opened));
            if (!opened) return std::unexpected(std::move(opened.error()));
            return remote_text::to_json(*opened);
        });
    table.add_blocking(
        "sftp_text_save",
        [](AppState& state, TransferManager& transfers, Arg<"server_id", std::string> server_id,
           Arg<"path", std::string> path, Arg<"content", std::string> content,
           Arg<"expected", remote_text::TextVersion> expected,
           Arg<"overwrite", bool> overwrite) -> std::expected<nlohmann::ordered_json, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto event = file_event(AuditAction::kFileUpload, *server_id, *path,
                                    fmt::format("sftp · editor · {} bytes", content->size()));
            auto saved = [&]() -> std::expected<remote_text::TextSave, DomainError> {
                if (content->size() > kEditorSaveCap)
                    return std::unexpected(
                        DomainError::validation("content", kEditorSaveCapMessage));
                auto server = KLV_TRY(connect_server::connect_server(
                    state, *server_id, {"protocols.sftp", "transfers.download", "transfers.upload"},
                    connect_server::GrantCapability::files));
                return save_text(state, transfers, server, *path, *content, *expected, *overwrite);
            }();
            // A conflict wrote nothing: nothing to audit.
            if (!(saved && std::holds_alternative<remote_text::SaveConflict>(*saved)))
                audit_log::writer::emit(audit_log::with_result(std::move(event), saved));
            if (!saved) return std::unexpected(std::move(saved.error()));
            return remote_text::to_json(*saved);
        });
}

}  // namespace klv::commands::files
