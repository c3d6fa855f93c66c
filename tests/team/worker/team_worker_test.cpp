// The sync worker's organisation steps: how a member access pass's outcome becomes the status's
// team error, the page's "team-access-changed", the licence refresh and the tunnels to stop; and
// the session step over a real database file with the memory keyring, where a key that does not
// load stops team access with a word (once per text) instead of silently.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "sync/client/sync_client.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"
#include "team/worker/worker.hpp"

namespace klv::test {
namespace {

using team_access::TeamPassSummary;
using team_sync::TeamError;

TEST(TeamWorker, APassOutcomeBecomesTheStatusAndTheEvents) {
    struct Case {
        const char* what;
        std::function<void(TeamPassSummary&)> shape;
        std::string team_error;
        bool event, refresh;
    };
    const Case cases[] = {
        {"nothing happened", [](TeamPassSummary&) {}, "", false, false},
        {"access changed", [](TeamPassSummary& s) { s.access_changed = true; }, "", true, true},
        {"items pulled", [](TeamPassSummary& s) { s.pulled = 2; }, "", true, false},
        {"items pushed", [](TeamPassSummary& s) { s.pushed = 1; }, "", true, false},
        {"admin work done", [](TeamPassSummary& s) { s.work.emplace_back(); }, "", true, true},
        {"a key alert", [](TeamPassSummary& s) { s.key_alerts.emplace_back(); }, "", true, false},
        {"problems reported",
         [](TeamPassSummary& s) {
             s.errors = {"vault Acme/inventory: refused", "second"};
         },
         "vault Acme/inventory: refused", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TeamPassSummary s;
        c.shape(s);
        auto r = team_worker::react(s);
        EXPECT_EQ(r.team_error, c.team_error);
        EXPECT_EQ(r.access_changed, c.event);
        EXPECT_EQ(r.refresh_licence, c.refresh);
    }
    TeamPassSummary removed;
    removed.stopped_tunnels = {"t1", "t2"};
    EXPECT_EQ(team_worker::react(removed).stop_tunnels, (std::vector<std::string>{"t1", "t2"}));

    const team_sync::TeamResult<TeamPassSummary> failed =
        std::unexpected(TeamError::stopped("the sync service is unavailable"));
    auto r = team_worker::react(failed);
    EXPECT_EQ(r.team_error, failed.error().text());
    EXPECT_FALSE(r.access_changed);
    EXPECT_FALSE(r.refresh_licence);
}

class TeamWorkerSession : public ::testing::Test {
  protected:
    void SetUp() override {
        state_ = open_app_state(dir_);
        ASSERT_TRUE(state_);
        auto secret = vault_crypto::random_bytes<32>();
        ASSERT_TRUE(secret);
        pair_.emplace(vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret)));
        auto db = state_->db.lock();
        const auto pub = base64::encode(pair_->public_key.data(), pair_->public_key.size(), true);
        ASSERT_TRUE(
            sync_store::bind(*db, {"user-1", "vault-1", 1, pub, std::vector<std::uint8_t>(72, 7)}));
        set_team_error(std::nullopt);
    }
    void TearDown() override { set_team_error(std::nullopt); }
    void set_team_error(std::optional<std::string> text) {
        std::lock_guard lock(worker_.status_mutex);
        worker_.status.team_error = std::move(text);
    }
    std::optional<std::string> team_error() {
        std::lock_guard lock(worker_.status_mutex);
        return worker_.status.team_error;
    }
    sync_engine::Session session(const std::string& user = "user-1") {
        auto client = SyncClient::make("https://127.0.0.1:9", "tok");
        EXPECT_TRUE(client);
        return {user, std::move(*client)};
    }

    vault::platform::ScopedMemoryKeyring keyring_;
    TempDir dir_;
    std::shared_ptr<AppState> state_;
    std::optional<vault_crypto::keys::AccountKeyPair> pair_;
    sync_worker::Worker worker_;
};

TEST_F(TeamWorkerSession, AMissingKeySaysWhyOnceAndAStoredOneOpensTheSession) {
    ScopedLog log;
    EXPECT_FALSE(team_worker::org_session(*state_, worker_, session()));
    EXPECT_FALSE(team_worker::org_session(*state_, worker_, session()));
    const auto first = team_error();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->empty());
    EXPECT_EQ(log.count("WARN  team access skipped: " + *first), 1u) << log.text();

    // Another account's binding is no binding: nothing to say about a key.
    set_team_error(std::nullopt);
    EXPECT_FALSE(team_worker::org_session(*state_, worker_, session("user-2")));
    EXPECT_FALSE(team_error());

    const sync_secrets::OsSecrets secrets;
    ASSERT_TRUE(sync_engine::store_account(secrets, pair_->secret.span()));
    auto opened = team_worker::org_session(*state_, worker_, session());
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->user_id, "user-1");
    EXPECT_EQ(opened->key_pair.public_key, pair_->public_key);
}

}  // namespace
}  // namespace klv::test
