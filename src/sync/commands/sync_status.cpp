#include "sync/commands/sync_status.hpp"

#include "sync/commands/sync_commands.hpp"

#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/signals.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/rows.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::sync {
namespace {

using sync_engine::EngineError;

constexpr std::string_view kKeyringAdvice =
    " Make sure the system keyring (Secret Service, Keychain or Credential Manager) is unlocked, "
    "as for the app lock.";

// DomainError codes are literals; the engine's codes are a closed set.
DomainError sync_error(std::string_view code, std::string_view message, bool retryable,
                       DomainError::Context context = {}) {
#define KLV_SYNC_CODE(literal) \
    if (code == literal) return DomainError::sync(literal, message, retryable, std::move(context));
    KLV_SYNC_CODE("sync.signed_out")
    KLV_SYNC_CODE("sync.failed")
    KLV_SYNC_CODE("sync.offline")
    KLV_SYNC_CODE("sync.vault_full")
    KLV_SYNC_CODE("sync.not_set_up")
    KLV_SYNC_CODE("sync.security")
    KLV_SYNC_CODE("sync.keyring")
    KLV_SYNC_CODE("sync.key_restore")
    KLV_SYNC_CODE("sync.wrong_secret")
    KLV_SYNC_CODE("sync.reset_elsewhere")
    KLV_SYNC_CODE("sync.local")
    KLV_SYNC_CODE("sync.throttled")
    KLV_SYNC_CODE("sync.weak_passphrase")
    KLV_SYNC_CODE("sync.already_set_up")
    KLV_SYNC_CODE("sync.expired")
    KLV_SYNC_CODE("sync.confirmation")
    KLV_SYNC_CODE("sync.reset_changed")
#undef KLV_SYNC_CODE
    return DomainError::sync("sync.failed", message, retryable, std::move(context));
}

}  // namespace

DomainError engine_error(const EngineError& error) {
    if (const SyncError* s = error.sync_error()) {
        switch (s->kind) {
            case SyncError::Kind::SignedOut:
                return DomainError::account_required("");
            case SyncError::Kind::Busy:
            case SyncError::Kind::Unavailable: {
                DomainError::Context context;
                if (s->retry_after) context["retry_after_secs"] = std::to_string(*s->retry_after);
                return DomainError::sync("sync.offline", error.text(), true, std::move(context));
            }
            case SyncError::Kind::Offline:
            case SyncError::Kind::Slow:
                return DomainError::sync("sync.offline", error.text(), true, {});
            default:
                break;
        }
    }
    switch (error.kind()) {
        case EngineError::Kind::NotSetUp:
            return DomainError::sync("sync.not_set_up", "Sync is not set up for this account yet.",
                                     false, {});
        case EngineError::Kind::KeyMissing:
        case EngineError::Kind::Keyring:
            return DomainError::sync("sync.keyring", error.text() + std::string(kKeyringAdvice),
                                     true, {});
        case EngineError::Kind::Local:
            return DomainError::internal(error.cause().value_or(Error(error.text())));
        default:
            return sync_error(error.code(), error.text(), false);
    }
}

std::expected<sync_engine::Session, DomainError> signed_in_session(AppState& state) {
    std::optional<account::SyncAccount> account;
    {
        auto db = state.db.lock();
        account = account::sync_account(*db);
    }
    if (!account)
        return std::unexpected(DomainError::sync(
            "sync.unavailable", "Sync needs a signed-in Kelvantrim account.", false, {}));
    auto token = account::access_token();
    if (!token) return std::unexpected(DomainError::account_required(""));
    auto client = SyncClient::make(account->origin, std::move(*token));
    if (!client) return std::unexpected(DomainError::internal(client.error()));
    return sync_engine::Session{account->user_id, std::move(*client)};
}

std::expected<SyncStatus, DomainError> compute_status(AppState& state, sync_worker::Worker* worker,
                                                      bool refresh) {
    SyncStatus status;
    status.service_configured = account::config().has_value();
    sync_store::SyncState stored;
    bool signed_in = false;
    {
        auto db = state.db.lock();
        // Only a token makes this device signed in; the cached document survives a session the
        // service ended.
        signed_in = account::sync_account(*db).has_value() &&
                    account::account_session() == account::AccountSession::SignedIn;
        auto s = sync_store::state(*db);
        if (!s) return std::unexpected(DomainError::internal(s.error()));
        stored = std::move(*s);
        auto pending = sync_store::dirty_count(*db);
        if (!pending) return std::unexpected(DomainError::internal(pending.error()));
        status.pending = *pending;
        auto failures = sync_store::failures(*db);
        if (!failures) return std::unexpected(DomainError::internal(failures.error()));
        for (auto& f : *failures)
            status.failures.push_back({std::move(f.item_id), std::move(f.reason),
                                       std::move(f.seen_at), std::move(f.kind), std::move(f.name)});
        const auto keys = sync_worker::keys_dir();
        auto paths = sync_local::rows(
            *db,
            "SELECT id, private_key_path FROM servers WHERE private_key_path IS NOT NULL UNION ALL "
            "SELECT server_id, private_key_path FROM jump_hosts");
        if (!paths) return std::unexpected(DomainError::internal(paths.error()));
        for (const auto& [id, path] : *paths)
            if (path && sync_keys::is_managed(keys, *path)) ++status.synced_key_users;
        if (signed_in)
            if (auto failure = account::refresh_failure(*db)) {
                status.document_error = redaction::redact(failure->reason);
                status.document_error_since = std::move(failure->since);
            }
    }
    if (worker) {
        auto& w = *worker;
        std::lock_guard lock(w.status_mutex);
        status.syncing = w.status.syncing;
        status.offline = w.status.offline;
        status.last_error = w.status.last_error;
        status.last_error_code = w.status.last_error_code;
        status.team_error = w.status.team_error;
    }
    status.last_sync_at = stored.last_sync_at;
    if (!status.last_error) status.last_error = stored.last_error;
    if (!signed_in) return status;
    if (stored.enabled && stored.binding()) {
        status.phase = "on";
        return status;
    }
    std::optional<bool> exists = worker ? worker->cached_remote_key() : std::nullopt;
    if (!exists || refresh) {
        if (auto session = signed_in_session(state)) {
            if (auto record = session->client.get_account_key()) {
                exists = record->has_value();
                if (worker) worker->remember_remote_key(*exists);
            }
        }
    }
    if (exists.value_or(false)) {
        status.phase = "needs_unlock";
        status.prompt_unlock = !stored.opted_out;
    } else {
        status.phase = "off";
    }
    return status;
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking("sync_status",
                       [](AppState& state, dispatch::AppHandle app,
                          dispatch::Arg<"refresh", std::optional<bool>> refresh)
                           -> std::expected<SyncStatus, DomainError> {
                           if (auto ok = require_unlocked(state); !ok)
                               return std::unexpected(ok.error());
                           return compute_status(state, sync_worker::registered(*app.states),
                                                 refresh->value_or(false));
                       });
    register_control_commands(table);
}

}  // namespace klv::commands::sync
