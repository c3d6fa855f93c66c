#pragma once
// The account key pair of encrypted sync as the account service keeps it: the public key and the
// secret wrapped twice, under the passphrase's Argon2id key and under a recovery key the user
// writes down. Making, opening and re-wrapping that record, and the check that the user wrote the
// recovery key down (two of its 14 groups typed back).
//
// Wrapping and opening derive Argon2id keys (256 MiB at the default cost): callers run them
// under DERIVATION, one at a time in the whole process.
//
// Module klv_sync_account (src/account/sync_account/): the sync account keys: the passphrase
// strength rule (`strength.hpp`), wrapping the account secret under the passphrase (Argon2id) and a
// new recovery key, opening the stored record (its Argon2id parameters bounded before anything is
// derived), the recovery-key group check, `DERIVATION` (one Argon2id derivation at a time in the
// process) (`keys.hpp`), joining the personal vault and committing a confirmed set-up (`join.hpp`).

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sync/client/sync_client.hpp"
#include "sync/client/wire.hpp"
#include "sync/engine/engine.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/passphrase.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::sync_account {

using sync_engine::EngineError;
using sync_engine::EngineResult;
using vault_crypto::SecretString;
using vault_crypto::keys::AccountKeyPair;

// Serialises every Argon2id derivation of the sync commands.
std::mutex& DERIVATION();

// What the stored key is opened with: the passphrase or the recovery key text, as typed.
struct UnlockSecret {
    enum class Kind { Passphrase, RecoveryKey };
    Kind kind = Kind::Passphrase;
    SecretString text;
};

using GroupPositions = std::array<std::uint32_t, 2>;

// A new account key waiting for its recovery key to be confirmed.
struct PreparedSetup {
    std::string user_id;
    SecretString recovery_key;
    sync_client::AccountKeyWrite write;
    AccountKeyPair key_pair;
    GroupPositions confirm_groups{};
};

// A new recovery wrapping of the existing key waiting for its recovery key to be confirmed. It
// remembers the account it was made for, so that no other account's record is replaced with it.
struct PreparedRecovery {
    std::string user_id;
    SecretString recovery_key;
    sync_client::AccountKeyWrite write;
    GroupPositions confirm_groups{};
};

struct PassphraseWrap {
    std::vector<std::uint8_t> wrapped;
    vault_crypto::passphrase::Argon2Params params;
};
struct RecoveryWrap {
    std::vector<std::uint8_t> wrapped;
    vault_crypto::Key32 recovery_secret;
};

// The stored parameters a passphrase key may be derived with; wider ones are refused before any
// memory is spent.
inline constexpr std::uint32_t kMinMemoryKib = 65'536;
inline constexpr std::uint32_t kMaxMemoryKib = 524'288;

EngineResult<PassphraseWrap> wrap_with_passphrase(std::string_view user_id,
                                                  const AccountKeyPair& pair,
                                                  std::string_view passphrase);
// As above with the given cost in place of the default one (fresh salt all the same).
EngineResult<PassphraseWrap> wrap_with_passphrase(
    std::string_view user_id, const AccountKeyPair& pair, std::string_view passphrase,
    const vault_crypto::passphrase::Argon2Params& cost);
EngineResult<RecoveryWrap> wrap_with_new_recovery(std::string_view user_id,
                                                  const AccountKeyPair& pair);
EngineResult<AccountKeyPair> unwrap_account(const sync_client::AccountKeyRecord& record,
                                            std::string_view user_id, const UnlockSecret& secret);

// Two distinct group positions (0 to 13), the smaller first.
GroupPositions confirmation_groups();
std::string normalize_group(std::string_view typed);
bool groups_match(std::string_view recovery_key, const GroupPositions& positions,
                  const std::vector<std::string>& answers);
// "Those are not groups 3 and 10 of your recovery key."
std::string mismatch_message(const GroupPositions& positions);

EngineResult<sync_client::AccountKeyRecord> fetch_account_key(const SyncClient& client);
std::expected<void, SyncError> store_rewrap(const SyncClient& client,
                                            const sync_client::AccountKeyWrite& write);

// The stored record as a write that keeps everything (the caller replaces one wrapping).
sync_client::AccountKeyWrite write_of(const sync_client::AccountKeyRecord& record);

}  // namespace klv::sync_account
