// The sync worker's presence step on a manual clock against the fake account service: it runs
// after each successful personal pass (also when team access had no session), shares this
// device's tabs as the setting and the organisation's policy say, never when the settings do not
// read unless the policy forbids hiding, and tells the page only when the members' presence
// changed.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "account/commercial_client.hpp"
#include "account/document.hpp"
#include "account/sync_account/join.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/page_events.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "policy/effective.hpp"
#include "store/database.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/meta.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"
#include "support/fake_account_presence.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/test_secrets.hpp"
#include "sync/pass/cycle.hpp"
#include "sync/store/worker.hpp"
#include "team/presence/publish.hpp"
#include "team/presence/state.hpp"
#include "team/store/links.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/vaults.hpp"
#include "team/worker/worker.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUser = "5d4c3b2a-1f0e-4d9c-8b7a-6f5e4d3c2b1a";
constexpr const char* kW = "7a7a7a7a-1111-4222-8333-444444444444";
constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kRef = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kWarn =
    "WARN  presence: the settings could not be read; not sharing this device's tabs";

class PresenceWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        redaction::testing::reset();
        std::filesystem::create_directories(dir.path() / "data");
        auto opened = database::open(dir.path() / "data");
        ASSERT_TRUE(opened);
        state = std::make_shared<AppState>(std::move(*opened), false);
        set_locked(*state, false);
        std::string device;
        {
            auto db = state->db.lock();
            auto id = account::device_id(*db);
            ASSERT_TRUE(id);
            device = *id;
            team_store::TeamVault v;
            v.vault_id = "v-inv";
            v.org_id = kAcme;
            v.purpose = "inventory";
            v.role = "reader";
            v.key_epoch = 1;
            ASSERT_TRUE(team_store::upsert_vault(*db, v));
            ASSERT_TRUE(
                db->exec("INSERT INTO servers (id, name, host, username, created_at, updated_at) "
                         "VALUES ('s-web', 'web', 'h', 'u', 't', 't')"));
            ASSERT_TRUE(team_store::link_inventory(*db, kAcme, kRef, "s-web"));
        }
        fake.enable_sync();
        fake.add_account(
            {.user_id = kUser, .email = "u@example.test", .device_of_token = {{"tok-u", device}}});
        presence.set_clock([this] {
            return std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch())
                .count();
        });
        // W's upload counts for the whole test: its entry never changes under the passes.
        presence.put(kAcme, kW, "w@example.test", "dev-w",
                     json::array({{{"kind", "terminal"},
                                   {"server_ref", kRef},
                                   {"started_at", "2026-01-01T00:00:00Z"}}}),
                     std::chrono::floor<std::chrono::seconds>(
                         (clock.wall_now() + std::chrono::hours(1)).time_since_epoch())
                         .count());
        sync_engine::Device dev{state->db, secrets, dir.path() / "keys"};
        auto secret = vault_crypto::random_bytes<32>();
        ASSERT_TRUE(secret);
        account.emplace(vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret)));
        ASSERT_TRUE(sync_account::join_vault(*account, dev, *session()));
        {
            auto& cache = presence::STATE();
            std::lock_guard hold(cache.mutex);
            cache.snapshots.clear();
            cache.open_sessions = {{"main", {{{"s-web", "terminal"}, clock.wall_now()}}}};
        }
        team_worker::install();
        worker = std::make_shared<sync_worker::Worker>(clock);
        sync_worker::testing::set_secrets(&secrets);
        sync_worker::testing::set_session_source(
            [this](AppState&) -> std::optional<sync_engine::Session> { return session(); });
        fake.clear_requests();
    }
    void TearDown() override {
        sync_worker::stop();
        sync_worker::testing::set_session_source(nullptr);
        sync_worker::testing::set_secrets(nullptr);
        redaction::testing::reset();
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        cache.snapshots.clear();
        cache.open_sessions.clear();
    }
    std::optional<sync_engine::Session> session() {
        auto client = SyncClient::make(fake.origin(), "tok-u");
        if (!client) return std::nullopt;
        return sync_engine::Session{kUser, std::move(*client)};
    }
    void start() {
        base = sync_worker::testing::cycles();
        ASSERT_TRUE(sync_worker::spawn(state, worker));
    }
    void await_cycles(std::uint64_t n) {
        ASSERT_TRUE(clock.await_waiters(1));
        for (int i = 0; i < 3000 && sync_worker::testing::cycles() < base + n; ++i) {
            ASSERT_TRUE(clock.await_waiters(1));
            if (sync_worker::testing::cycles() >= base + n) break;
            std::this_thread::yield();
        }
        ASSERT_EQ(sync_worker::testing::cycles(), base + n);
        ASSERT_TRUE(clock.await_waiters(1));
    }
    // One more regular cycle.
    void next_cycle() {
        clock.advance(60s);
        ASSERT_NO_FATAL_FAILURE(await_cycles(++cycle));
    }
    json last_upload() {
        auto all = presence.uploads(kAcme);
        return all.empty() ? json() : all.back()["sessions"];
    }
    void set_sharing(bool on) {
        auto db = state->db.lock();
        auto s = database::load_settings(*db);
        ASSERT_TRUE(s);
        s->presence_sharing_enabled = on;
        ASSERT_TRUE(database::save_settings(*db, *s));
    }
    // The organisation's policy on hiding, in the signed account document (none: no document).
    void may_hide(std::optional<bool> allowed) {
        auto db = state->db.lock();
        if (!allowed) {
            ASSERT_TRUE(db->exec("DELETE FROM commercial_state WHERE key = 'account_document'"));
            return;
        }
        auto device = account::device_id(*db);
        ASSERT_TRUE(device);
        json claims = {{"issuer", "kelvantrim-control-plane"},
                       {"subject", kUser},
                       {"email", "u@example.test"},
                       {"device_id", *device},
                       {"issued_at", static_cast<std::int64_t>(std::time(nullptr))},
                       {"organization", OrgPolicy::organization({{"presence.opt_out", *allowed}})}};
        ASSERT_TRUE(database::commercial_value_set(
            *db, account::kDocumentKey,
            mint_envelope(claims.dump(), account::kDocumentType, fake.key())));
        ASSERT_TRUE(account::enforced_organization(*db));
        ASSERT_FALSE(policy::validate_organization(*account::enforced_organization(*db)));
        ASSERT_EQ(policy::policy_allows(*db, "presence.opt_out"), *allowed);
    }
    void settings_readable(bool readable) {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(readable ? "ALTER TABLE app_settings_gone RENAME TO app_settings"
                                      : "ALTER TABLE app_settings RENAME TO app_settings_gone"));
    }

    vault::platform::ScopedMemoryKeyring keyring;
    ScopedLog log;
    TempDir dir;
    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    FakePresence presence{fake};
    TestSecrets secrets;
    std::optional<vault_crypto::keys::AccountKeyPair> account;
    std::shared_ptr<AppState> state;
    clock::testing::ManualClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<sync_worker::Worker> worker;  // the control block, on the manual clock
    std::atomic<int> changed{0};
    dispatch::page_events::ScopedSink sink{[this](std::string_view name, std::string payload,
                                                  std::optional<std::string_view>) -> Status {
        if (name == "team-presence-changed") {
            EXPECT_EQ(payload, "null");
            ++changed;
        }
        return {};
    }};
    std::uint64_t base = 0, cycle = 1;
};

TEST_F(PresenceWorker, SharesAsTheSettingAndPolicySayAndTellsThePageOfChanges) {
    const json tab = json::array({{{"kind", "terminal"},
                                   {"server_ref", kRef},
                                   {"started_at", presence::utc_seconds(clock.wall_now())}}});
    start();
    ASSERT_NO_FATAL_FAILURE(await_cycles(1));
    // Team access had no key to open a session with; presence ran all the same.
    EXPECT_EQ(log.count("WARN  team access skipped: "), 1u) << log.text();
    EXPECT_EQ(last_upload(), tab);
    EXPECT_EQ(changed, 1);
    {
        auto& cache = presence::STATE();
        std::lock_guard hold(cache.mutex);
        ASSERT_TRUE(cache.snapshots.contains(kAcme));
        EXPECT_EQ(cache.snapshots[kAcme].entries.size(), 2u) << "W's and this device's";
    }

    struct Step {
        const char* what;
        std::function<void()> before;
        json upload;
        // Events so far: this device's own entry, listed back with a new expiry after each
        // upload, changes the members' presence too.
        int changes;
        std::size_t warnings;
    };
    const Step steps[] = {
        {"the setting off: nothing shared, this device's entry leaves", [&] { set_sharing(false); },
         json::array(), 2, 0},
        {"a minute on: only the document's expiry moved, no event", [] {}, json::array(), 2, 0},
        {"the policy forbids hiding: shared whatever the setting", [&] { may_hide(false); }, tab, 3,
         0},
        {"settings unreadable, hiding forbidden: still shared", [&] { settings_readable(false); },
         tab, 4, 0},
        {"settings unreadable, hiding allowed: not shared", [&] { may_hide(true); }, json::array(),
         5, 1},
        {"still unreadable: said once", [] {}, json::array(), 5, 1},
        {"readable again with the setting on: shared",
         [&] {
             settings_readable(true);
             set_sharing(true);
         },
         tab, 6, 1},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.before();
        ASSERT_NO_FATAL_FAILURE(next_cycle());
        EXPECT_EQ(last_upload(), s.upload);
        EXPECT_EQ(changed, s.changes);
        EXPECT_EQ(log.count(kWarn), s.warnings) << log.text();
    }
}

// A personal pass that fails runs no organisation step: nothing is uploaded.
TEST_F(PresenceWorker, OnlyAfterASuccessfulPersonalPass) {
    fake.pause_bearer("tok-u");
    start();
    ASSERT_NO_FATAL_FAILURE(await_cycles(1));
    {
        auto& w = *worker;
        std::lock_guard lock(w.status_mutex);
        EXPECT_TRUE(w.status.last_error);
    }
    EXPECT_TRUE(presence.uploads(kAcme).empty());
    EXPECT_EQ(changed, 0);
}

// Quitting joins the sync worker before anything is cancelled: a team pass reading a feed that
// always has more ends after the page that was on its way when the worker was told to stop, not
// at its page budget.
TEST_F(PresenceWorker, AWorkerToldToStopEndsItsTeamPassAfterThePageOnItsWay) {
    // Team access this time: the account key in the keyring, and this user an owner of Acme
    // holding a shared vault.
    const sync_secrets::OsSecrets keyring_secrets;
    ASSERT_TRUE(sync_engine::store_account(keyring_secrets, account->secret.span()));
    fake.add_org(kAcme, "Acme");
    fake.set_member(kAcme, kUser, "u@example.test", "owner");
    fake.enable_team_vaults();
    std::string vault;
    {
        auto client = SyncClient::make(fake.origin(), "tok-u");
        ASSERT_TRUE(client);
        team_sync::TeamSession creator{kUser, *account, std::move(*client), state->db};
        auto made = team_sync::create_vault(creator, kAcme, "shared", std::nullopt);
        ASSERT_TRUE(made) << made.error().text();
        vault = *made;
    }
    // The vault's feed: a fresh change on every page, always more to come. The first page is
    // answered only once the worker was told to stop.
    std::mutex mutex;
    std::condition_variable asked;
    std::size_t feeds = 0;
    fake.rewrite(
        "GET", "/v1/sync/vaults/" + vault + "/changes",
        [&](const RecordedRequest& r, ScriptedReply& reply) {
            std::size_t n = 0;
            {
                std::lock_guard lock(mutex);
                n = ++feeds;
            }
            asked.notify_all();
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (n == 1 && !sync_worker::stopping() &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            const std::vector<std::uint8_t> junk(80, 7);  // opens with no key
            const auto at = r.target.find("since=");
            const std::uint64_t since = std::stoull(r.target.substr(at + 6));
            const json change = {{"item_id", uuid_v4()},
                                 {"revision", 1},
                                 {"key_epoch", 1},
                                 {"deleted", false},
                                 {"ciphertext", base64::encode(junk.data(), junk.size(), true)}};
            reply.status = 200;
            reply.body =
                json{{"items", json::array({change})}, {"next", since + 1}, {"has_more", true}}
                    .dump();
        });
    start();
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(asked.wait_for(lock, 60s, [&] { return feeds >= 1; }));
    }
    sync_worker::stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(feeds, 1u);
    EXPECT_NE(log.text().find("team access sync failed: "), std::string::npos) << log.text();
}

}  // namespace
}  // namespace klv::test
