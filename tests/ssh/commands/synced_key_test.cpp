// run_remote through the shared connect checks with the restore of synced key files installed,
// as start-up installs it: the server's key is a synced key file missing on this device, kept
// sealed in its mapping under a vault key sealed to the test's own account key.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/connect_server/connect_server.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "ssh/commands/commands_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "sync/engine/signals.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/sync_store.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::test {
namespace {

namespace vc = vault_crypto;

class SyncedKey : public CommandsWorld {
  protected:
    void SetUp() override {
        CommandsWorld::SetUp();
        connect_server::install_connect_checks({
            .access =
                [](database::Connection& c, models::Server& server,
                   const std::vector<std::string>& keys, connect_server::GrantCapability) {
                    const std::vector<std::string_view> views(keys.begin(), keys.end());
                    return policy::require_connect_under(policy::current(c), c, server, views,
                                                         policy::GrantCapability::Any);
                },
            .key_files = sync_worker::ensure_server_key_files,
        });
    }
    vault::platform::ScopedMemoryKeyring keyring;
};

TEST_F(SyncedKey, RunRemoteRestoresTheServersMissingSyncedKey) {
    const std::string item = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
    const auto key = sync_worker::keys_dir() / item / "id_ed25519";
    ASSERT_TRUE(sync_keys::is_managed(sync_worker::keys_dir(), key));
    vc::Key32 secret, vault_key;
    random_bytes(std::as_writable_bytes(std::span(secret.data(), 32)));
    random_bytes(std::as_writable_bytes(std::span(vault_key.data(), 32)));
    ASSERT_TRUE(
        vault::platform::set_secret("sync::account-key", base64::encode(secret.data(), 32, true)));
    auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(secret));
    sync_store::Binding b{
        "user-1", "vault-1", 1, base64::encode(pair.public_key.data(), 32, true), {}};
    b.sealed_vault_key = *vc::wrap::seal_vault_key(pair, pair.public_key,
                                                   {"vault-1", "user-1", "user-1", 1}, vault_key);
    const std::string plain = nlohmann::json{
        {"type", "ssh_key"},
        {"v", 1},
        {"data",
         {{"label", "id_ed25519"},
          {"private_key", read_file(sshd.user_key())},
          {"public_key",
           nullptr}}}}.dump();
    auto sealed = vc::item::seal_item(
        vault_key, "vault-1", item, 1, 1,
        vc::ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    ASSERT_TRUE(sealed);
    {
        auto db = state->db.lock();
        ASSERT_TRUE(sync_store::bind(*db, b));
        auto st = db->prepare(
            "INSERT INTO sync_items (item_id, local_table, local_id, revision, ciphertext, "
            "updated_at) VALUES (?1, 'ssh_keys', ?2, 1, ?3, 'x')");
        ASSERT_TRUE(st && st->bind(1, item) && st->bind(2, key.string()) &&
                    st->bind_blob(3, *sealed) && st->run());
        ASSERT_TRUE(db->exec("UPDATE servers SET private_key_path = '" + key.string() + "'"));
    }
    auto ran = call("run_remote", {{"serverId", "s1"}, {"command", "echo synced-$((6*7))"}});
    ASSERT_TRUE(ran.ok) << ran.value.dump();
    EXPECT_EQ(ran.value["stdout"], "synced-42\n");
    EXPECT_EQ(read_file(key), read_file(sshd.user_key()));
}

}  // namespace
}  // namespace klv::test
