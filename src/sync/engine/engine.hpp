#pragma once
// The device side of personal sync: the account's X25519 secret in the keyring entry
// "sync::account-key" (trusted only when its public key equals the one pinned in the binding),
// the personal vault key sealed in sync_state and opened on demand, the small guards the sync
// code shares, turning sync off on this device, and the strict restore of a synced SSH key file.
// EngineError is the error of all of it; the commands turn it into a DomainError by its code.
//
// Module klv_sync_engine (src/sync/engine/): the synced SSH key files (`sync_keys.hpp`); the device
// side of sync (`engine.hpp`); the capability answer as a gate (`capabilities.hpp`); the signals
// (`signals.hpp`).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "store/keyring/os_secrets.hpp"
#include "sync/client/sync_client.hpp"
#include "sync/client/sync_error.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::sync_engine {

inline constexpr std::string_view kAccountKeyEntry = "sync::account-key";

class EngineError {
  public:
    enum class Kind {
        Sync,
        NotSetUp,
        TurnedOff,
        OtherAccount,
        KeyMissing,
        KeyRestore,
        Keyring,
        Stopped,
        KeyEpoch,
        WrongSecret,
        ResetElsewhere,
        Local,
    };

    static EngineError of(Kind kind) { return EngineError(kind); }
    static EngineError sync(SyncError e);
    static EngineError key_restore(std::string detail);
    static EngineError keyring(const Error& e);  // the error's text and its causes
    static EngineError stopped(std::string detail);
    static EngineError key_epoch(std::uint32_t epoch);
    static EngineError local(Error cause);

    Kind kind() const { return kind_; }
    // What users see (a local failure never shows its cause).
    std::string text() const;
    // "sync.offline", "sync.keyring", ...
    std::string_view code() const;
    const SyncError* sync_error() const { return kind_ == Kind::Sync ? &sync_ : nullptr; }
    const std::optional<Error>& cause() const { return cause_; }

  private:
    explicit EngineError(Kind kind) : kind_(kind) {}
    Kind kind_;
    SyncError sync_;
    std::string detail_;
    std::uint32_t epoch_ = 0;
    std::optional<Error> cause_;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;
using EngineStatus = std::expected<void, EngineError>;

// The device side of a pass: the application's database, a secret store and the keys folder.
struct Device {
    SharedDatabase& db;
    const sync_secrets::SecretStore& secrets;
    std::filesystem::path keys_dir;

    // Runs `f` on the connection with the database locked, unlocked again whatever it returns.
    template <class F>
    auto with_db(F&& f) {
        auto lock = db.lock();
        return f(*lock);
    }
};

// The account side of a pass.
struct Session {
    std::string user_id;
    SyncClient client;
};

// The opened personal vault: the binding (possibly with a refreshed seal) and its key.
struct Keys {
    sync_store::Binding binding;
    vault_crypto::keys::VaultKey vault_key;
};

EngineResult<vault_crypto::keys::AccountKeyPair> load_account(
    const sync_secrets::SecretStore& secrets, std::string_view pinned_public_key);
EngineStatus store_account(const sync_secrets::SecretStore& secrets,
                           std::span<const std::uint8_t, 32> secret);
EngineStatus check_personal(const sync_client::VaultRecord& vault, std::string_view user_id);
EngineResult<sync_store::Binding> bound(Device& device);
EngineStatus ensure_enabled(sqlite::Connection& c);
EngineResult<Keys> local_keys(const sync_secrets::SecretStore& secrets,
                              const sync_store::Binding& binding);
EngineResult<Keys> refresh_seal(Device& device, const sync_store::Binding& binding,
                                const std::vector<std::uint8_t>& service_seal);
// Turns sync off here (opted_out as given), removes the account key and the synced key files;
// all three always run. The binding, mappings and cursor stay.
EngineStatus forget_device_secrets(Device& device, bool opted_out);
// Writes the key file of an ssh_key mapping from its sealed copy when nothing is at its path.
// The caller holds the database lock.
EngineStatus restore_key_file_strict(const std::filesystem::path& keys_dir, const Keys& keys,
                                     const sync_store::Mapping& mapping);

}  // namespace klv::sync_engine
