// The restore of missing synced key files before a connection, against the loopback sshd: the
// key item is sealed for real under a vault key sealed to the test's own account key, kept in
// the in-memory keyring, and the restored file logs in with OpenSSH's strict options.

#include "sync/engine/signals.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "app/preload/preload_fixture.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "sync/engine/sync_keys.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::test {
namespace {

namespace fs = std::filesystem;
namespace vc = vault_crypto;

constexpr const char* kServerKey = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kHopKey = "11111111-2222-4333-8444-555555555555";

class Restore : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("XDG_RUNTIME_DIR", (dir / "run").string());
        // The account key in the keyring and the binding that pins it.
        vc::Key32 secret;
        random_bytes(std::as_writable_bytes(std::span(secret.data(), 32)));
        ASSERT_TRUE(vault::platform::set_secret("sync::account-key",
                                                base64::encode(secret.data(), 32, true)));
        account = std::make_unique<vc::keys::AccountKeyPair>(
            vc::keys::AccountKeyPair::from_secret_bytes(std::move(secret)));
        random_bytes(std::as_writable_bytes(std::span(vault_key.data(), 32)));
        binding = {
            "user-1", "vault-1", 1, base64::encode(account->public_key.data(), 32, true), {}};
        binding.sealed_vault_key = *vc::wrap::seal_vault_key(
            *account, account->public_key, {"vault-1", "user-1", "user-1", 1}, vault_key);
        auto db = world.state->db.lock();
        ASSERT_TRUE(sync_store::bind(*db, binding));
    }
    fs::path keys() const { return dir / "run" / "kelvantrim" / "keys"; }
    fs::path path_of(const char* item) const { return keys() / item / "id_ed25519"; }

    // The key's item sealed and kept in its mapping, as the sync pass leaves it.
    void keep_item(const char* item, const std::string& private_key, bool tombstone = false) {
        nlohmann::json plain = {
            {"type", "ssh_key"},
            {"v", 1},
            {"data",
             {{"label", "id_ed25519"}, {"private_key", private_key}, {"public_key", nullptr}}}};
        const std::string text = plain.dump();
        auto sealed = vc::item::seal_item(
            vault_key, "vault-1", item, 1, 1,
            vc::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        ASSERT_TRUE(sealed);
        auto db = world.state->db.lock();
        auto st = db->prepare(
            "INSERT INTO sync_items (item_id, local_table, local_id, revision, deleted, "
            "ciphertext, updated_at) VALUES (?1, 'ssh_keys', ?2, 3, ?3, ?4, 'then')");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, std::string_view(item)));
        ASSERT_TRUE(st->bind(2, path_of(item).string()));
        ASSERT_TRUE(st->bind(3, tombstone ? 1 : 0));
        ASSERT_TRUE(st->bind_blob(4, *sealed));
        ASSERT_TRUE(st->run());
    }
    models::Server server_using(const fs::path& own, const std::optional<fs::path>& hop_key) {
        models::Server s;
        s.id = "s1";
        s.auth_type = "key";
        s.private_key_path = own.string();
        if (hop_key) {
            models::Server hop;
            hop.auth_type = "key";
            hop.private_key_path = hop_key->string();
            s.route.push_back(models::RouteHop::saved(hop));
        }
        return s;
    }
    int login_with(const fs::path& key) {
        return run_process(strict_login_argv(sshd, sshd.known_hosts(), key)).exit_code;
    }

    ScopedLog log;
    vault::platform::ScopedMemoryKeyring keyring;
    World world;
    TempDir dir;
    ScopedEnv env;
    Sshd sshd;
    std::unique_ptr<vc::keys::AccountKeyPair> account;
    vc::Key32 vault_key;
    sync_store::Binding binding;
};

TEST_F(Restore, MissingKeysOfTheServerAndItsHopAreWrittenAndLogIn) {
    const std::string key = read_file(sshd.user_key());
    keep_item(kServerKey, key);
    keep_item(kHopKey, key);
    auto placed = sync_worker::ensure_server_key_files(
        world.state->db, server_using(path_of(kServerKey), path_of(kHopKey)));
    ASSERT_TRUE(placed) << placed.error() << "\n" << log.text();
    for (const char* item : {kServerKey, kHopKey}) {
        struct stat st {};
        ASSERT_EQ(::stat(path_of(item).c_str(), &st), 0) << item;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(login_with(path_of(item)), 0) << item << "\n" << sshd.log();
    }
    // Present files are only checked, not written again.
    const auto before = fs::last_write_time(path_of(kServerKey));
    ASSERT_TRUE(sync_worker::ensure_server_key_files(
        world.state->db, server_using(path_of(kServerKey), std::nullopt)));
    EXPECT_EQ(fs::last_write_time(path_of(kServerKey)), before);
}

TEST_F(Restore, WhatCannotBeRestoredIsSaidOnceToTheUserAndTheLog) {
    keep_item(kServerKey, "unused", true);
    struct Case {
        fs::path path;
        const char* reason;
    };
    for (const Case& c : {Case{path_of(kServerKey), "the key was deleted from sync"},
                          Case{path_of(kHopKey), "this device has no synced copy of the key"}}) {
        auto r = sync_worker::ensure_server_key_files(world.state->db,
                                                      server_using(c.path, std::nullopt));
        ASSERT_FALSE(r) << c.reason;
        const std::string cause =
            std::string("The synced SSH key could not be restored on this device: ") + c.reason;
        EXPECT_EQ(r.error(), "The synced SSH key is missing on this device. " + cause);
        EXPECT_EQ(log.count("could not restore a synced SSH key: " + cause), 1u) << log.text();
    }
}

TEST_F(Restore, OrdinaryKeyFilesAreNeverTouched) {
    const fs::path own = dir / "home" / ".ssh" / "id_ed25519";
    write_file(own, read_file(sshd.user_key()), 0600);
    const auto before = fs::last_write_time(own);
    // No binding, no keyring entry: nothing is asked for a key that is not synced.
    ASSERT_TRUE(vault::platform::delete_secret("sync::account-key"));
    ASSERT_TRUE(sync_worker::ensure_server_key_files(world.state->db, server_using(own, own)));
    EXPECT_EQ(fs::last_write_time(own), before);
    EXPECT_FALSE(fs::exists(keys()));
    EXPECT_EQ(login_with(own), 0);
}

}  // namespace
}  // namespace klv::test
