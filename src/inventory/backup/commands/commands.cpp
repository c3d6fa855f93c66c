#include "inventory/backup/commands/commands.hpp"

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "audit_log/chain.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "audit_log/store.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/backup/file_format.hpp"
#include "inventory/backup/snapshot.hpp"
#include "inventory/route.hpp"
#include "os/user_paths.hpp"
#include "policy/effective.hpp"
#include "sync/engine/signals.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::commands::backup {

std::expected<std::string, DomainError> backup_path(std::string_view path, bool for_writing) {
    auto checked = user_paths::checked_path(
        path, std::nullopt, for_writing ? user_paths::Access::write : user_paths::Access::read);
    if (!checked)
        return std::unexpected(
            DomainError::validation("path", fmt::format("backup file: {}", checked.error())));
    return utf8::to_lossy(checked->string());
}

namespace {

using dispatch::Arg;
using workspace_backup::RestoreError;

DomainError on_backup(const Error& e) {
    return DomainError::validation("backup", e.message());
}

}  // namespace

std::expected<void, DomainError> workspace_backup_export(AppState& state, const std::string& path,
                                                         const std::string& passphrase) {
    KLV_TRY(require_unlocked(state));
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kBackupExport).with_target(path);
    auto result = [&]() -> std::expected<void, DomainError> {
        const auto vetted = KLV_TRY(backup_path(path, true));
        workspace_backup::ExportSnapshot snapshot;
        {
            // One read transaction: the snapshot is of one commit, and no writer waits for it.
            auto db = state.db.read();
            KLV_TRY(policy::require_policy(*db, "data.workspace_export"));
            auto taken = workspace_backup::snapshot(*db);
            if (!taken) return std::unexpected(on_backup(taken.error()));
            snapshot = std::move(*taken);
        }
        // Key derivation, sealing and the file work run without the database.
        if (auto written = snapshot.write_encrypted(vetted, passphrase); !written)
            return std::unexpected(on_backup(written.error()));
        return {};
    }();
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<workspace_backup::BackupRestoreReport, DomainError> workspace_backup_import(
    AppState& state, const std::string& path, const std::string& passphrase) {
    KLV_TRY(require_unlocked(state));
    auto event = audit_log::AuditEvent(audit_log::AuditAction::kBackupImport).with_target(path);
    // The success row goes in with the restore's own transaction: a process killed after the
    // commit, before the audit writer stored a queued row, would leave a restore nobody audited.
    bool audited = false;
    const auto audit_in_transaction = [&](sqlite::Connection& c) -> Status {
        auto done = event;
        done.outcome = done.fixed_outcome.value_or(audit_log::AuditOutcome::ok);
        KLV_TRY(audit_log::store::store_row(c, audit_log::sanitize(done)));
        audited = true;
        return {};
    };
    auto result = [&]() -> std::expected<workspace_backup::BackupRestoreReport, DomainError> {
        {
            auto db = state.db.lock();
            KLV_TRY(policy::require_policy(*db, "servers.edit"));
        }
        const auto vetted = KLV_TRY(backup_path(path, false));
        unsigned container = 0;
        std::vector<std::string> plan_hashes;
        auto document =
            workspace_backup::decode_encrypted(vetted, passphrase, &container, &plan_hashes);
        if (!document) return std::unexpected(on_backup(document.error()));

        auto db = state.db.lock();
        KLV_TRY(policy::require_policy(*db, "servers.edit"));
        auto restored =
            workspace_backup::restore(*db, *document, audit_in_transaction, &plan_hashes);
        if (audited) audit_log::chain::refresh_head(*db);
        if (!restored) {
            audited = audited && restored.error().kind == RestoreError::Kind::cleanup_failed;
            const auto& failure = restored.error();
            if (failure.kind == RestoreError::Kind::store)
                return std::unexpected(DomainError::internal(failure.error));
            return std::unexpected(DomainError::validation("backup", failure.text()));
        }
        auto invalid = route::invalid_routes(*db);
        if (!invalid) return std::unexpected(DomainError::internal(invalid.error()));
        for (const auto& route : *invalid)
            startup_report::warn(fmt::format(
                "restored bastion route of server {} is invalid and will be refused: {}",
                route.server_id, route.reason));
        if (container == 1)
            restored->warnings.push_back(std::string(workspace_backup::kVersion1Warning));
        return std::move(*restored);
    }();
    if (audited) return result;
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> workspace_backup_check(AppState& state, const std::string& path,
                                                        const std::string& passphrase) {
    KLV_TRY(require_unlocked(state));
    const auto vetted = KLV_TRY(backup_path(path, false));
    unsigned container = 0;
    auto document = workspace_backup::decode_encrypted(vetted, passphrase, &container);
    if (!document) return std::unexpected(on_backup(document.error()));
    return {};
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("workspace_backup_export", [](AppState& state, Arg<"path", std::string> path,
                                                     Arg<"passphrase", std::string> passphrase) {
        auto result = workspace_backup_export(state, *path, *passphrase);
        vault_crypto::wipe(passphrase->data(), passphrase->size());
        return result;
    });
    table.add_blocking("workspace_backup_check", [](AppState& state, Arg<"path", std::string> path,
                                                    Arg<"passphrase", std::string> passphrase) {
        auto result = workspace_backup_check(state, *path, *passphrase);
        vault_crypto::wipe(passphrase->data(), passphrase->size());
        return result;
    });
    table.add_blocking("workspace_backup_import",
                       [](AppState& state, dispatch::AppHandle app, Arg<"path", std::string> path,
                          Arg<"passphrase", std::string> passphrase) {
                           auto result = workspace_backup_import(state, *path, *passphrase);
                           vault_crypto::wipe(passphrase->data(), passphrase->size());
                           // The restored rows are marked for sync; the worker hears of them.
                           if (result) sync_worker::nudge(*app.states);
                           return result;
                       });
}

}  // namespace klv::commands::backup
