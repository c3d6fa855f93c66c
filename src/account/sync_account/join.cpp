#include "account/sync_account/join.hpp"

#include "base/random.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::sync_account {
namespace {

namespace vc = vault_crypto;
using sync_engine::EngineStatus;

}  // namespace

EngineStatus join_vault(AccountKeyPair pair, sync_engine::Device& device,
                        const sync_engine::Session& session) {
    const std::string& user = session.user_id;
    auto vaults = session.client.list_vaults();
    if (!vaults) return std::unexpected(EngineError::sync(std::move(vaults.error())));
    std::optional<sync_client::VaultRecord> vault;
    for (auto& v : *vaults)
        if (v.kind == "personal") {
            vault = std::move(v);
            break;
        }
    if (!vault) {
        const std::string id = uuid_v4();
        auto key = vc::random_bytes<32>();
        if (!key) return std::unexpected(EngineError::stopped("no randomness"));
        auto sealed = vc::wrap::seal_vault_key(pair, pair.public_key, {id, user, user, 1}, *key);
        key->clear();
        if (!sealed)
            return std::unexpected(EngineError::stopped("the vault key could not be sealed"));
        auto created = session.client.create_personal_vault(id, *sealed);
        if (!created) return std::unexpected(EngineError::sync(std::move(created.error())));
        vault = std::move(created->first);
    }
    if (auto ok = sync_engine::check_personal(*vault, user); !ok) return ok;
    if (vault->key_epoch != 1 || vault->wrapped_key_epoch != 1)
        return std::unexpected(EngineError::key_epoch(vault->key_epoch));
    {
        auto opened = vc::wrap::open_vault_key(pair, pair.public_key, {vault->id, user, user, 1},
                                               vault->wrapped_vault_key);
        if (!opened)
            return std::unexpected(
                EngineError::stopped("the vault key does not open with this account"));
    }
    if (auto ok = sync_engine::store_account(device.secrets, pair.secret); !ok) return ok;
    const sync_store::Binding binding{.user_id = user,
                                      .vault_id = vault->id,
                                      .key_epoch = 1,
                                      .public_key = sync_client::encode(pair.public_key),
                                      .sealed_vault_key = vault->wrapped_vault_key};
    auto bound =
        device.with_db([&](sqlite::Connection& c) { return sync_store::bind(c, binding); });
    if (!bound) return std::unexpected(EngineError::local(std::move(bound.error())));
    return {};
}

EngineStatus commit_setup(sync_engine::Device& device, const sync_engine::Session& session,
                          PreparedSetup setup) {
    if (setup.user_id != session.user_id)
        return std::unexpected(EngineError::of(EngineError::Kind::OtherAccount));
    auto stored = session.client.put_account_key(setup.write);
    if (!stored) {
        if (stored.error().kind == SyncError::Kind::Conflict &&
            stored.error().code == "key_version_conflict")
            return std::unexpected(EngineError::sync(
                SyncError{.kind = SyncError::Kind::Refused,
                          .message = "Sync is already set up for this account. Unlock it with "
                                     "your passphrase."}));
        return std::unexpected(EngineError::sync(std::move(stored.error())));
    }
    return join_vault(std::move(setup.key_pair), device, session);
}

}  // namespace klv::sync_account
