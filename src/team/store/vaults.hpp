#pragma once
// The team vaults this device holds: one row each with the vault's key state and how far its
// changes have been pulled. The caller holds the connection's lock; nothing here opens a
// transaction, and every write is one statement.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::team_store {

struct TeamVault {
    std::string vault_id;
    std::string org_id;
    std::string purpose;  // "inventory", "shared" or "access", as stored
    std::optional<std::string> subject_user_id;
    std::string role;  // as the service gave it; only "writer" may write
    std::uint32_t key_epoch = 0;
    std::optional<std::vector<std::uint8_t>> sealed_vault_key;
    std::optional<std::string> sealed_by_user_id;
    std::optional<std::vector<std::uint8_t>> next_sealed_vault_key;
    std::optional<std::string> next_sealed_by_user_id;
    std::uint64_t cursor = 0;
    std::optional<std::string> last_sync_at;
    std::optional<std::string> last_error;
    bool operator==(const TeamVault&) const = default;
};

// Columns by position, in the order every vault query selects them: vault_id, org_id, purpose,
// subject_user_id, role, key_epoch, sealed_vault_key, sealed_by_user_id, next_sealed_vault_key,
// next_sealed_by_user_id, cursor, last_sync_at, last_error. A negative cursor reads as 0; a null
// in a plain text column fails.
Result<TeamVault> row_to_vault(const sqlite::Statement& row);

// Every vault, by organisation, purpose and vault id.
Result<std::vector<TeamVault>> vaults(sqlite::Connection& c);
Result<std::optional<TeamVault>> vault(sqlite::Connection& c, std::string_view vault_id);
// The vault of an organisation for a purpose; a missing subject matches only a vault without one.
Result<std::optional<TeamVault>> vault_for(sqlite::Connection& c, std::string_view org_id,
                                           std::string_view purpose,
                                           const std::optional<std::string>& subject_user_id);
// Stores a vault's key state. A vault already held keeps its organisation, purpose and subject,
// and its pull position and sync outcome, so that storing a new key never restarts its pull.
Status upsert_vault(sqlite::Connection& c, const TeamVault& v);

}  // namespace klv::team_store
