#pragma once
// The keyring side of applied items: the writes and deletions queued while a transaction applied
// items, run after its commit and without the database lock, and the marker of failures that
// come from this device (keyring, key files) rather than from an item's data, which the engine
// retries instead of recording as bad data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/sqlite.hpp"
#include "sync/local/password_sharing.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::sync_local {

// The error domain that marks a failure of this device.
inline constexpr std::string_view kDeviceErrorDomain = "sync.device";
inline constexpr std::string_view kLentEntry =
    "a conflict copy has not taken the password this one replaces yet";

// Wraps an error as a failure of this device. The text stays the wrapped error's, causes
// included; only the marker is added (on a link of its own with no text of its own).
class DeviceError {
  public:
    static Error wrap(Error cause);
    // "DeviceError(<the wrapped error's chain>)".
    static std::string debug(const Error& e);
};

// Whether the error or any of its causes is a device failure.
bool is_device_error(const Error& e);

// The owned copy of one received version that travels with queued keyring work and with the
// retry path when they outlive the apply step.
struct Arrival {
    std::string item_id;
    std::vector<std::uint8_t> sealed;
    std::uint64_t revision = 0;
    std::uint64_t seq = 0;
    sync_store::ItemKind kind = sync_store::ItemKind::SshKey;
    bool operator==(const Arrival&) const = default;
};

// A secret held only as long as it must be: wiped when dropped and when moved from (a short
// string's bytes live inside the object, where the wiping allocator never sees them).
class HeldSecret {
  public:
    HeldSecret() = default;
    explicit HeldSecret(std::string_view value) : text_(value) {}
    HeldSecret(const HeldSecret&) = delete;
    HeldSecret& operator=(const HeldSecret&) = delete;
    HeldSecret(HeldSecret&& other) noexcept : text_(std::move(other.text_)) { other.clear(); }
    HeldSecret& operator=(HeldSecret&& other) noexcept;
    ~HeldSecret() { clear(); }

    std::string_view view() const { return text_; }
    void clear();

  private:
    vault_crypto::SecretString text_;
};

struct KeyringOp {
    enum class Kind { Store, Keep, Delete };
    Kind kind = Kind::Delete;
    std::string entry;
    std::string server_id;  // keep only
    HeldSecret secret;      // store only
    std::optional<Arrival> arrival;
};

struct KeyringOutcome {
    std::vector<Arrival> stored;
    std::vector<std::pair<Arrival, std::string>> failed;  // the redacted failure message
    std::vector<KeptCopy> kept;
};

// Keyring operations in queue order and the number of credentials borrowing each entry (absent
// when it could not be read: then every entry counts as lent, and nothing is deleted or
// overwritten).
class KeyringWork {
  public:
    using Counts = std::map<std::string, std::uint32_t, std::less<>>;

    KeyringWork() = default;
    KeyringWork(std::vector<KeyringOp> ops, std::optional<Counts> counts)
        : ops_(std::move(ops)), counts_(std::move(counts)) {}

    // Deletions of the entries with empty counts present (none of them lent).
    static KeyringWork deletions(const std::vector<std::string>& entries);
    // A keep for every borrowing credential, with the counts of those credentials.
    static KeyringWork keeps(const std::vector<Borrowing>& borrowers);

    bool is_lent(std::string_view entry) const;
    const std::vector<KeyringOp>& ops() const { return ops_; }
    const std::optional<Counts>& counts() const { return counts_; }
    bool empty() const { return ops_.empty(); }

    // Runs once, without the database lock; the secrets are wiped whatever happens.
    KeyringOutcome run(const sync_secrets::SecretStore& secrets) &&;

  private:
    std::vector<KeyringOp> ops_;
    std::optional<Counts> counts_;
};

// The pass's servers with unpushed password changes, each with the keyring entry its password is
// read from. The first error ends the mapping.
Result<std::vector<std::pair<std::string, std::string>>> unsynced_passwords(
    sqlite::Connection& c, const std::vector<std::string>& server_ids);

}  // namespace klv::sync_local
