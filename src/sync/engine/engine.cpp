#include "sync/engine/engine.hpp"

#include <algorithm>
#include <span>

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/items/item_plaintext.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::sync_engine {
namespace {

namespace vc = vault_crypto;

std::string encode_public(const vc::PublicKey& key) {
    return base64::encode(key.data(), key.size(), true);
}

vc::wrap::VaultKeyContext context_of(const sync_store::Binding& b) {
    return {b.vault_id, b.user_id, b.user_id, b.key_epoch};
}

EngineResult<Keys> open_seal(const vc::keys::AccountKeyPair& account,
                             const sync_store::Binding& binding,
                             const std::vector<std::uint8_t>& seal, std::string_view refusal) {
    auto key = vc::wrap::open_vault_key(account, account.public_key, context_of(binding), seal);
    if (!key) return std::unexpected(EngineError::stopped(std::string(refusal)));
    return Keys{binding, std::move(*key)};
}

}  // namespace

EngineError EngineError::sync(SyncError e) {
    EngineError out(Kind::Sync);
    out.sync_ = std::move(e);
    return out;
}
EngineError EngineError::key_restore(std::string detail) {
    EngineError out(Kind::KeyRestore);
    out.detail_ = std::move(detail);
    return out;
}
EngineError EngineError::keyring(const Error& e) {
    EngineError out(Kind::Keyring);
    out.detail_ = e.display();
    return out;
}
EngineError EngineError::stopped(std::string detail) {
    EngineError out(Kind::Stopped);
    out.detail_ = std::move(detail);
    return out;
}
EngineError EngineError::key_epoch(std::uint32_t epoch) {
    EngineError out(Kind::KeyEpoch);
    out.epoch_ = epoch;
    return out;
}
EngineError EngineError::local(Error cause) {
    EngineError out(Kind::Local);
    out.cause_ = std::move(cause);
    return out;
}

std::string EngineError::text() const {
    switch (kind_) {
        case Kind::Sync:
            return sync_.text();
        case Kind::NotSetUp:
            return "Sync is not set up on this device.";
        case Kind::TurnedOff:
            return "Sync was turned off on this device.";
        case Kind::OtherAccount:
            return "This device's sync belongs to another Kelvantrim account.";
        case Kind::KeyMissing:
            return "The sync key is not in this device's keyring. Unlock sync again.";
        case Kind::KeyRestore:
            return "The synced SSH key could not be restored on this device: " + detail_;
        case Kind::Keyring:
            return "The OS keyring could not be used: " + detail_;
        case Kind::Stopped:
            return "Sync stopped: " + detail_;
        case Kind::KeyEpoch:
            return fmt::format(
                "The vault key changed (epoch {}); update Kelvantrim to keep syncing.", epoch_);
        case Kind::WrongSecret:
            return "Wrong passphrase or recovery key.";
        case Kind::ResetElsewhere:
            return "Encrypted sync was reset from another device. Turn sync off on this device, "
                   "then "
                   "unlock it with the new passphrase or set it up again.";
        case Kind::Local:
            return "A local database error stopped sync.";
    }
    return {};
}

std::string_view EngineError::code() const {
    switch (kind_) {
        case Kind::Sync:
            switch (sync_.kind) {
                case SyncError::Kind::SignedOut:
                    return "sync.signed_out";
                case SyncError::Kind::VaultFull:
                    return "sync.vault_full";
                case SyncError::Kind::Busy:
                case SyncError::Kind::Unavailable:
                case SyncError::Kind::Offline:
                case SyncError::Kind::Slow:
                    return "sync.offline";
                case SyncError::Kind::NotFound:
                case SyncError::Kind::Conflict:
                case SyncError::Kind::Refused:
                case SyncError::Kind::Unexpected:
                    return "sync.failed";
            }
            return "sync.failed";
        case Kind::NotSetUp:
        case Kind::TurnedOff:
            return "sync.not_set_up";
        case Kind::OtherAccount:
        case Kind::Stopped:
        case Kind::KeyEpoch:
            return "sync.security";
        case Kind::KeyMissing:
        case Kind::Keyring:
            return "sync.keyring";
        case Kind::KeyRestore:
            return "sync.key_restore";
        case Kind::WrongSecret:
            return "sync.wrong_secret";
        case Kind::ResetElsewhere:
            return "sync.reset_elsewhere";
        case Kind::Local:
            return "sync.local";
    }
    return "sync.failed";
}

EngineResult<vc::keys::AccountKeyPair> load_account(const sync_secrets::SecretStore& secrets,
                                                    std::string_view pinned_public_key) {
    auto entry = secrets.get(kAccountKeyEntry);
    if (!entry) return std::unexpected(EngineError::keyring(entry.error()));
    std::optional<std::string> text = std::move(*entry);
    vc::WipeOnExit wipe_text(text);
    if (!text) return std::unexpected(EngineError::of(EngineError::Kind::KeyMissing));
    vc::SecretBytes bytes;
    if (!base64::decode_into(*text, true, bytes) || bytes.size() != vc::kKeyLen)
        return std::unexpected(EngineError::of(EngineError::Kind::KeyMissing));
    // Only the canonical spelling of the 32 bytes counts.
    const std::string again = base64::encode(bytes.data(), bytes.size(), true);
    const bool canonical = again == *text;
    vc::Key32 secret(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    vc::wipe(const_cast<char*>(again.data()), again.size());
    if (!canonical) return std::unexpected(EngineError::of(EngineError::Kind::KeyMissing));
    auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(secret));
    if (encode_public(pair.public_key) != pinned_public_key)
        return std::unexpected(EngineError::stopped(
            "the key in this device's keyring does not match the pinned account key"));
    return pair;
}

EngineStatus store_account(const sync_secrets::SecretStore& secrets,
                           std::span<const std::uint8_t, 32> secret) {
    std::optional<std::string> text = base64::encode(secret.data(), secret.size(), true);
    vc::WipeOnExit wipe_text(text);
    if (auto st = secrets.set(kAccountKeyEntry, *text); !st)
        return std::unexpected(EngineError::keyring(st.error()));
    return {};
}

EngineStatus check_personal(const sync_client::VaultRecord& vault, std::string_view user_id) {
    if (vault.kind != "personal")
        return std::unexpected(EngineError::stopped("the synced vault is not a personal vault"));
    if (vault.sealed_by_user_id != user_id)
        return std::unexpected(
            EngineError::stopped("the personal vault key was not sealed by this account"));
    return {};
}

EngineResult<sync_store::Binding> bound(Device& device) {
    auto state = device.with_db([](sqlite::Connection& c) { return sync_store::state(c); });
    if (!state) return std::unexpected(EngineError::local(std::move(state.error())));
    auto binding = state->binding();
    if (!binding) return std::unexpected(EngineError::of(EngineError::Kind::NotSetUp));
    return *binding;
}

EngineStatus ensure_enabled(sqlite::Connection& c) {
    auto state = sync_store::state(c);
    if (!state) return std::unexpected(EngineError::local(std::move(state.error())));
    if (!state->enabled) return std::unexpected(EngineError::of(EngineError::Kind::TurnedOff));
    return {};
}

EngineResult<Keys> local_keys(const sync_secrets::SecretStore& secrets,
                              const sync_store::Binding& binding) {
    auto account = load_account(secrets, binding.public_key);
    if (!account) return std::unexpected(std::move(account.error()));
    return open_seal(*account, binding, binding.sealed_vault_key,
                     "the stored vault key does not open");
}

EngineResult<Keys> refresh_seal(Device& device, const sync_store::Binding& binding,
                                const std::vector<std::uint8_t>& service_seal) {
    if (service_seal == binding.sealed_vault_key) return local_keys(device.secrets, binding);
    auto account = load_account(device.secrets, binding.public_key);
    if (!account) return std::unexpected(std::move(account.error()));
    sync_store::Binding fresh = binding;
    fresh.sealed_vault_key = service_seal;
    auto keys = open_seal(*account, fresh, service_seal,
                          "the server's vault key does not open with this account");
    if (!keys) return keys;
    auto written = device.with_db([&](sqlite::Connection& c) -> Status {
        auto st = c.prepare(
            "UPDATE sync_state SET sealed_vault_key=?1, updated_at=?2 WHERE singleton_id = 1");
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = st->bind_blob(1, service_seal); !b) return b;
        if (auto b = st->bind(2, time::store_now()); !b) return b;
        return st->run();
    });
    if (!written) return std::unexpected(EngineError::local(std::move(written.error())));
    return keys;
}

EngineStatus forget_device_secrets(Device& device, bool opted_out) {
    auto turned_off = device.with_db([&](sqlite::Connection& c) -> Status {
        if (auto r = sync_store::ensure_state_row(c); !r) return r;
        auto st = c.prepare(
            "UPDATE sync_state SET enabled=0, opted_out=?1, updated_at=?2 WHERE singleton_id = 1");
        if (!st) return std::unexpected(std::move(st.error()));
        if (auto b = st->bind(1, static_cast<std::int64_t>(opted_out ? 1 : 0)); !b) return b;
        if (auto b = st->bind(2, time::store_now()); !b) return b;
        return st->run();
    });
    auto removed_key = device.secrets.remove(kAccountKeyEntry);
    auto removed_files = sync_keys::remove_all(device.keys_dir);
    if (!turned_off) return std::unexpected(EngineError::local(std::move(turned_off.error())));
    if (!removed_key) return std::unexpected(EngineError::keyring(removed_key.error()));
    if (!removed_files)
        return std::unexpected(EngineError::local(std::move(removed_files.error())));
    return {};
}

EngineStatus restore_key_file_strict(const std::filesystem::path& keys_dir, const Keys& keys,
                                     const sync_store::Mapping& mapping) {
    if (!mapping.local_id || !mapping.ciphertext)
        return std::unexpected(
            EngineError::key_restore("this device holds no encrypted copy of the key"));
    if (mapping.deleted) return {};
    const std::filesystem::path path(*mapping.local_id);
    if (!sync_keys::is_managed(keys_dir, path)) return {};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
    auto opened = vc::item::open_item(keys.vault_key, keys.binding.vault_id, mapping.item_id,
                                      keys.binding.key_epoch, *mapping.ciphertext);
    if (!opened) return std::unexpected(EngineError::key_restore("decryption failed"));
    auto item = sync_items::ItemPlaintext::from_json(
        std::string_view(reinterpret_cast<const char*>(opened->data.data()), opened->data.size()));
    opened->data.clear();  // the wiping allocator zeroes the plaintext
    opened->data.shrink_to_fit();
    if (!item) return std::unexpected(EngineError::key_restore("unreadable item"));
    struct KeyWipe {
        sync_items::ItemPlaintext& item;
        ~KeyWipe() {
            if (item.data)
                if (auto* k = std::get_if<sync_items::SshKeyData>(&*item.data))
                    sync_items::wipe(*k);
        }
    } key_wipe{*item};
    const auto* key = item->ssh_key();
    if (!key) return std::unexpected(EngineError::key_restore("the synced item is not an SSH key"));
    redaction::register_secret(key->private_key);
    auto written = sync_keys::write_key_file(keys_dir, mapping.item_id, key->label,
                                             key->private_key, key->public_key);
    if (!written) return std::unexpected(EngineError::local(std::move(written.error())));
    return {};
}

}  // namespace klv::sync_engine
