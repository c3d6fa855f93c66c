#pragma once
// Vault keys sealed between members, and the creation of an organisation vault with a fresh key
// sealed to its creator alone (other members receive it from the team sync pass).

#include <optional>
#include <string>
#include <string_view>

#include "team/sync/session.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::team_sync {

// The vault key sealed from `sender_user_id` to the recipient for (vault, epoch), as padded
// standard Base64.
TeamResult<std::string> seal_to(const vault_crypto::keys::AccountKeyPair& pair,
                                vault_crypto::KeyView recipient_public,
                                std::string_view sender_user_id, std::string_view vault_id,
                                std::string_view recipient_user_id, std::uint32_t key_epoch,
                                vault_crypto::KeyView vault_key);

// Opens a vault key sealed to this account by the sealer.
TeamResult<vault_crypto::keys::VaultKey> open_with(
    const vault_crypto::keys::AccountKeyPair& pair, vault_crypto::KeyView sealer_public,
    std::string_view vault_id, std::string_view recipient_user_id, std::string_view sealer_user_id,
    std::uint32_t key_epoch, vault_crypto::ByteView sealed);

// Creates a vault of the organisation for a purpose (and, for "access", the member it is about)
// and records its key state here; the vault id. A vault the service already holds for that
// purpose and subject is returned by its id without anything stored. The database is locked only
// after the service has answered.
TeamResult<std::string> create_vault(TeamSession& session, std::string_view org_id,
                                     std::string_view purpose,
                                     const std::optional<std::string>& subject_user_id);

}  // namespace klv::team_sync
