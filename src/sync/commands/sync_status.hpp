#pragma once
// The status of encrypted sync as the page shows it (`sync_status`), the signed-in session the
// sync commands open, and the translation of the sync engine's errors into DomainErrors.
//
// Nobody is signed in unless the keyring holds a token (account_session() is SignedIn): a
// session the service ended keeps its cached document, which must not make the device look
// signed in. The document still names the user of a session.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/worker.hpp"

namespace klv::commands::sync {

struct StatusFailure {
    std::string item_id;
    std::string reason;
    std::string seen_at;
    std::optional<std::string> kind;
    std::optional<std::string> name;
    bool operator==(const StatusFailure&) const = default;
};

struct SyncStatus {
    std::string phase = "unavailable";  // "unavailable", "off", "needs_unlock", "on"
    bool prompt_unlock = false;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_error;
    std::optional<std::string> last_error_code;
    std::optional<std::string> team_error;
    bool offline = false;
    bool syncing = false;
    std::uint64_t pending = 0;
    std::vector<StatusFailure> failures;
    std::uint64_t synced_key_users = 0;
    // Whether this build has an account service to sign in to (its address and signing key).
    bool service_configured = false;
    // While the signed account document cannot be refreshed: why, and since when (RFC 3339).
    std::optional<std::string> document_error;
    std::optional<std::string> document_error_since;
    bool operator==(const SyncStatus&) const = default;
};

// The worker's part (syncing, offline, its errors, the remembered remote-key answer) comes from
// `worker`; without one it is empty and the service is asked about the account key each time.
std::expected<SyncStatus, DomainError> compute_status(AppState& state, sync_worker::Worker* worker,
                                                      bool refresh);
std::expected<sync_engine::Session, DomainError> signed_in_session(AppState& state);
DomainError engine_error(const sync_engine::EngineError& error);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::sync

template <>
struct klv::records::Schema<klv::commands::sync::StatusFailure> {
    using R = klv::commands::sync::StatusFailure;
    static constexpr std::string_view name = "AccountSyncFailure";
    static constexpr auto fields =
        std::tuple{field("item_id", &R::item_id), field("reason", &R::reason),
                   field("seen_at", &R::seen_at), field("kind", &R::kind), field("name", &R::name)};
};

template <>
struct klv::records::Schema<klv::commands::sync::SyncStatus> {
    using R = klv::commands::sync::SyncStatus;
    static constexpr std::string_view name = "AccountSyncStatus";
    static constexpr auto fields =
        std::tuple{field("phase", &R::phase),
                   field("prompt_unlock", &R::prompt_unlock),
                   field("last_sync_at", &R::last_sync_at),
                   field("last_error", &R::last_error),
                   field("last_error_code", &R::last_error_code),
                   field("team_error", &R::team_error),
                   field("offline", &R::offline),
                   field("syncing", &R::syncing),
                   field("pending", &R::pending),
                   field("failures", &R::failures),
                   field("synced_key_users", &R::synced_key_users),
                   field("service_configured", &R::service_configured),
                   field("document_error", &R::document_error),
                   field("document_error_since", &R::document_error_since)};
};
