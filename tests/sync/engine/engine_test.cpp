// The device's account key and vault seal, turning sync off on this device, and the signals
// that reach the sync engine from outside (the worker's triggers through the state registry
// among them), against a real SQLite file, real vault cryptography and a secret store that fails
// on demand.

#include "sync/engine/engine.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/dispatch/state_registry.hpp"
#include "app/preload/preload_fixture.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "store/keyring/memory_backend.hpp"
#include "sync/engine/signals.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/store/worker.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::test {
namespace {

namespace vc = vault_crypto;
using sync_engine::EngineError;
using Kind = EngineError::Kind;

// A secret store in memory whose operations can be told to fail.
class TestSecrets final : public sync_secrets::SecretStore {
  public:
    Result<std::optional<std::string>> get(std::string_view ref) const override {
        std::lock_guard lock(mutex_);
        if (fail_reads) return fail("the keyring is locked");
        auto it = items.find(std::string(ref));
        if (it == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    Status set(std::string_view ref, std::string_view value) const override {
        std::lock_guard lock(mutex_);
        if (fail_writes) return fail("the keyring refused the write");
        items[std::string(ref)] = std::string(value);
        return {};
    }
    Status remove(std::string_view ref) const override {
        std::lock_guard lock(mutex_);
        if (fail_removals)
            return std::unexpected(Error("no answer").context("the keyring refused"));
        items.erase(std::string(ref));
        return {};
    }
    mutable std::map<std::string, std::string> items;
    bool fail_reads = false, fail_writes = false, fail_removals = false;

  private:
    mutable std::mutex mutex_;
};

struct Account {
    vc::keys::AccountKeyPair pair;
    std::string secret_b64;
    std::string public_b64;
};

Account make_account() {
    vc::Key32 secret;
    random_bytes(std::as_writable_bytes(std::span(secret.data(), 32)));
    std::string secret_b64 = base64::encode(secret.data(), 32, true);
    auto pair = vc::keys::AccountKeyPair::from_secret_bytes(std::move(secret));
    std::string pub = base64::encode(pair.public_key.data(), 32, true);
    return {std::move(pair), std::move(secret_b64), std::move(pub)};
}

std::vector<std::uint8_t> seal_for(const Account& a, const sync_store::Binding& b,
                                   const vc::Key32& vault_key) {
    auto sealed = vc::wrap::seal_vault_key(
        a.pair, a.pair.public_key, {b.vault_id, b.user_id, b.user_id, b.key_epoch}, vault_key);
    EXPECT_TRUE(sealed);
    return *sealed;
}

TEST(EngineErrors, CodesAndTexts) {
    struct Case {
        EngineError error;
        const char* code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {EngineError::sync(SyncError::of(SyncError::Kind::SignedOut)), "sync.signed_out", nullptr},
        {EngineError::sync(SyncError::of(SyncError::Kind::VaultFull)), "sync.vault_full", nullptr},
        {EngineError::sync(SyncError::of(SyncError::Kind::Busy)), "sync.offline", nullptr},
        {EngineError::sync(SyncError::of(SyncError::Kind::Unavailable)), "sync.offline", nullptr},
        {EngineError::sync(SyncError::of(SyncError::Kind::Offline)), "sync.offline", nullptr},
        {EngineError::sync(SyncError::of(SyncError::Kind::Conflict)), "sync.failed", nullptr},
        {EngineError::sync(SyncError::unexpected("x")), "sync.failed", nullptr},
        {EngineError::of(Kind::NotSetUp), "sync.not_set_up", "Sync is not set up on this device."},
        {EngineError::of(Kind::TurnedOff), "sync.not_set_up",
         "Sync was turned off on this device."},
        {EngineError::of(Kind::OtherAccount), "sync.security",
         "This device's sync belongs to another Kelvantrim account."},
        {EngineError::of(Kind::KeyMissing), "sync.keyring",
         "The sync key is not in this device's keyring. Unlock sync again."},
        {EngineError::key_restore("why"), "sync.key_restore",
         "The synced SSH key could not be restored on this device: why"},
        {EngineError::keyring(Error("inner").context("outer")), "sync.keyring",
         "The OS keyring could not be used: outer: inner"},
        {EngineError::stopped("why"), "sync.security", "Sync stopped: why"},
        {EngineError::key_epoch(7), "sync.security",
         "The vault key changed (epoch 7); update Kelvantrim to keep syncing."},
        {EngineError::of(Kind::WrongSecret), "sync.wrong_secret",
         "Wrong passphrase or recovery key."},
        {EngineError::of(Kind::ResetElsewhere), "sync.reset_elsewhere", nullptr},
        {EngineError::local(Error("disk I/O error")), "sync.local",
         "A local database error stopped sync."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.code(), c.code) << c.error.text();
        if (c.text) {
            EXPECT_EQ(c.error.text(), c.text);
        }
    }
    EXPECT_EQ(EngineError::sync(SyncError::of(SyncError::Kind::Offline)).text(),
              SyncError::of(SyncError::Kind::Offline).text());
}

class DeviceKeys : public ::testing::Test {
  protected:
    void SetUp() override { env.set("XDG_RUNTIME_DIR", (dir / "run").string()); }
    sync_engine::Device device() { return {world.state->db, secrets, dir / "keys"}; }
    sync_store::Binding bind(const Account& a) {
        vc::Key32 vk;
        random_bytes(std::as_writable_bytes(std::span(vk.data(), 32)));
        sync_store::Binding b{"user-1", "vault-1", 2, a.public_b64, {}};
        b.sealed_vault_key = seal_for(a, b, vk);
        auto db = world.state->db.lock();
        EXPECT_TRUE(sync_store::bind(*db, b));
        return b;
    }

    World world;
    TempDir dir;
    ScopedEnv env;
    TestSecrets secrets;
};

TEST_F(DeviceKeys, LoadAccountTrustsOnlyThePinnedKey) {
    const Account mine = make_account(), other = make_account();
    const std::string b31 = base64::encode(
        reinterpret_cast<const std::uint8_t*>(std::string(31, 'a').data()), 31, true);
    const std::string b33 = base64::encode(
        reinterpret_cast<const std::uint8_t*>(std::string(33, 'a').data()), 33, true);
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        bool fail_reads;
        std::optional<Kind> error;
    };
    const std::vector<Case> cases = {
        {"its own key", mine.secret_b64, false, std::nullopt},
        {"no entry", std::nullopt, false, Kind::KeyMissing},
        {"31 bytes", b31, false, Kind::KeyMissing},
        {"33 bytes", b33, false, Kind::KeyMissing},
        {"not Base64", "not base64 at all!!", false, Kind::KeyMissing},
        {"unpadded", mine.secret_b64.substr(0, 43), false, Kind::KeyMissing},
        {"another account's key", other.secret_b64, false, Kind::Stopped},
        {"a failing keyring", mine.secret_b64, true, Kind::Keyring},
    };
    for (const auto& c : cases) {
        secrets.items.clear();
        if (c.stored) secrets.items[std::string(sync_engine::kAccountKeyEntry)] = *c.stored;
        secrets.fail_reads = c.fail_reads;
        auto pair = sync_engine::load_account(secrets, mine.public_b64);
        EXPECT_EQ(pair.has_value(), !c.error) << c.name;
        if (!pair && c.error) {
            EXPECT_EQ(pair.error().kind(), *c.error) << c.name;
        }
        if (pair) {
            EXPECT_EQ(pair->public_key, mine.pair.public_key) << c.name;
        }
    }
    secrets.fail_reads = false;
    secrets.items[std::string(sync_engine::kAccountKeyEntry)] = other.secret_b64;
    EXPECT_EQ(
        sync_engine::load_account(secrets, mine.public_b64).error().text(),
        "Sync stopped: the key in this device's keyring does not match the pinned account key");

    ASSERT_TRUE(sync_engine::store_account(
        secrets, std::span<const std::uint8_t, 32>(mine.pair.secret.data(), 32)));
    EXPECT_EQ(secrets.items[std::string(sync_engine::kAccountKeyEntry)], mine.secret_b64);
    secrets.fail_writes = true;
    EXPECT_EQ(sync_engine::store_account(
                  secrets, std::span<const std::uint8_t, 32>(mine.pair.secret.data(), 32))
                  .error()
                  .kind(),
              Kind::Keyring);
}

TEST_F(DeviceKeys, VaultGuardsAndTheSeal) {
    sync_client::VaultRecord v;
    v.kind = "personal";
    v.sealed_by_user_id = "user-1";
    EXPECT_TRUE(sync_engine::check_personal(v, "user-1"));
    EXPECT_EQ(sync_engine::check_personal(v, "user-2").error().text(),
              "Sync stopped: the personal vault key was not sealed by this account");
    v.kind = "Personal";
    EXPECT_EQ(sync_engine::check_personal(v, "user-1").error().text(),
              "Sync stopped: the synced vault is not a personal vault");

    auto d = device();
    EXPECT_EQ(sync_engine::bound(d).error().kind(), Kind::NotSetUp);
    const Account a = make_account();
    secrets.items[std::string(sync_engine::kAccountKeyEntry)] = a.secret_b64;
    auto b = bind(a);
    ASSERT_EQ(sync_engine::bound(d).value(), b);
    ASSERT_TRUE(sync_engine::local_keys(secrets, b));

    // An identical seal writes nothing; another that opens replaces the stored one.
    world.exec("UPDATE sync_state SET updated_at = 'before'");
    ASSERT_TRUE(sync_engine::refresh_seal(d, b, b.sealed_vault_key));
    EXPECT_EQ(world.text("SELECT updated_at FROM sync_state"), "before");
    vc::Key32 next;
    random_bytes(std::as_writable_bytes(std::span(next.data(), 32)));
    const auto fresh = seal_for(a, b, next);
    auto keys = sync_engine::refresh_seal(d, b, fresh);
    ASSERT_TRUE(keys) << keys.error().text();
    EXPECT_EQ(keys->binding.sealed_vault_key, fresh);
    EXPECT_TRUE(std::equal(keys->vault_key.begin(), keys->vault_key.end(), next.begin()));
    EXPECT_NE(world.text("SELECT updated_at FROM sync_state"), "before");
    auto bad = fresh;
    bad[50] ^= 1;
    EXPECT_EQ(sync_engine::refresh_seal(d, b, bad).error().text(),
              "Sync stopped: the server's vault key does not open with this account");
    b.sealed_vault_key = bad;
    EXPECT_EQ(sync_engine::local_keys(secrets, b).error().text(),
              "Sync stopped: the stored vault key does not open");

    {
        auto db = world.state->db.lock();
        EXPECT_TRUE(sync_engine::ensure_enabled(*db));
    }
    world.exec("UPDATE sync_state SET enabled = 0");
    auto db = world.state->db.lock();
    EXPECT_EQ(sync_engine::ensure_enabled(*db).error().kind(), Kind::TurnedOff);
}

TEST_F(DeviceKeys, ForgettingTheDeviceDoesAllItCanAndSaysWhatFailed) {
    const Account a = make_account();
    bind(a);
    ASSERT_TRUE(sync_keys::write_key_file(dir / "keys", "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                          "id", "x", std::nullopt));
    secrets.items[std::string(sync_engine::kAccountKeyEntry)] = a.secret_b64;
    secrets.fail_removals = true;
    sync_worker::Worker worker;
    worker.remember_remote_key(true);
    auto d = device();
    auto r = sync_worker::forget_device(d, &worker);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Keyring);
    EXPECT_EQ(r.error().text(), "The OS keyring could not be used: the keyring refused: no answer");
    EXPECT_EQ(world.text("SELECT enabled || opted_out FROM sync_state"), "00");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "keys"));
    EXPECT_EQ(worker.cached_remote_key(), std::nullopt);
    // The binding stays for a later unlock; the user's own opt-out is kept by its flag.
    EXPECT_EQ(world.text("SELECT user_id FROM sync_state"), "user-1");
    secrets.fail_removals = false;
    ASSERT_TRUE(sync_engine::forget_device_secrets(d, true));
    EXPECT_EQ(world.text("SELECT opted_out FROM sync_state"), "1");
    EXPECT_TRUE(secrets.items.empty());
}

TEST_F(DeviceKeys, SignedOutLogsARefusingKeyringAndGoesOn) {
    ScopedLog log;
    vault::platform::ScopedMemoryKeyring keyring;
    keyring->fail_with("the Secret Service is locked");
    world.exec(
        "INSERT INTO sync_state (singleton_id, enabled, updated_at) VALUES (1, 1, 'x') "
        "ON CONFLICT(singleton_id) DO UPDATE SET enabled = 1");
    sync_worker::signed_out(world.state->db);
    EXPECT_EQ(world.text("SELECT enabled FROM sync_state"), "0");
    EXPECT_EQ(log.count("could not turn sync off or remove the sync key: The OS keyring could "
                        "not be used: failed to delete secret from keyring"),
              1u)
        << log.text();
}

// The triggers reach the block the sync install registered; a registry without one (the
// command-line role, a test that never installed sync) asks for nothing and fails nowhere.
TEST(WorkerTriggers, ReachTheRegisteredBlockAndNothingWithoutOne) {
    clock::testing::ManualClock clock;
    dispatch::StateRegistry states;
    EXPECT_EQ(sync_worker::registered(states), nullptr);
    sync_worker::nudge(states);
    sync_worker::request_sync(states);

    auto worker = std::make_shared<sync_worker::Worker>(clock);
    ASSERT_TRUE(states.manage(worker));
    EXPECT_EQ(sync_worker::registered(states), worker.get());
    worker->begin_pass();
    sync_worker::nudge(states);
    {
        std::lock_guard lock(worker->schedule_mutex);
        EXPECT_EQ(worker->schedule.nudge_at, clock.now() + sync_worker::kNudgeDelay);
    }
    worker->record_pass({sync_worker::PassOutcome::Kind::Failed, "offline", "sync.offline", true});
    sync_worker::request_sync(states);
    EXPECT_EQ(worker->due_at(), clock.now());
    std::lock_guard lock(worker->wake_mutex);
    EXPECT_TRUE(worker->wake_flag);
}

}  // namespace
}  // namespace klv::test
