// The sync worker's thread on a manual clock against the fake account service: when cycles run,
// when they are skipped, what a failure leaves in the status and the state row, and stopping.

#include "sync/pass/cycle.hpp"

#include <gtest/gtest.h>

#include "account/sync_account/join.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"
#include "support/fake_account_service.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/test_secrets.hpp"
#include "sync/store/worker.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kUser = "4a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

class Cycle : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        redaction::testing::reset();
        fake.enable_sync();
        fake.add_account({.user_id = kUser,
                          .email = "ops@example.com",
                          .device_of_token = {{"tok-a", "laptop"}}});
        std::filesystem::create_directories(dir / "data");
        auto opened = database::open(dir / "data");
        ASSERT_TRUE(opened);
        state = std::make_shared<AppState>(std::move(*opened), false);
        set_locked(*state, false);
        sync_engine::Device device{state->db, secrets, dir / "keys"};
        auto secret = vault_crypto::random_bytes<32>();
        ASSERT_TRUE(secret);
        ASSERT_TRUE(sync_account::join_vault(
            vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret)), device,
            *session()));
        worker = std::make_shared<sync_worker::Worker>(clock);
        sync_worker::testing::set_secrets(&secrets);
        sync_worker::testing::set_session_source(
            [this](AppState&) -> std::optional<sync_engine::Session> {
                if (signed_out) return std::nullopt;
                return session();
            });
        fake.clear_requests();
    }
    void TearDown() override {
        sync_worker::stop();
        sync_worker::testing::set_session_source(nullptr);
        sync_worker::testing::set_secrets(nullptr);
        redaction::testing::reset();
    }
    std::optional<sync_engine::Session> session() {
        auto client = SyncClient::make(fake.origin(), "tok-a");
        if (!client) return std::nullopt;
        return sync_engine::Session{kUser, std::move(*client)};
    }
    // Waits until the worker has finished `n` cycles and is parked again.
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
    void start() {
        base = sync_worker::testing::cycles();
        skipped = sync_worker::testing::skips();
        ASSERT_TRUE(sync_worker::spawn(state, worker));
    }
    std::size_t vault_lists() {
        std::size_t n = 0;
        for (const auto& r : fake.requests())
            n += r.method == "GET" && r.path == "/v1/sync/vaults";
        return n;
    }

    ScopedLog log;
    TempDir dir;
    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    TestSecrets secrets;
    std::shared_ptr<AppState> state;
    clock::testing::ManualClock clock{std::chrono::system_clock::now()};
    std::shared_ptr<sync_worker::Worker> worker;  // the control block, on the manual clock
    std::atomic<bool> signed_out{false};
    std::uint64_t base = 0, skipped = 0;
};

TEST_F(Cycle, FirstAtOnceThenEveryMinuteAndTwoSecondsAfterABurstOfEdits) {
    start();
    await_cycles(1);
    EXPECT_EQ(vault_lists(), 1u);
    clock.advance(59s);
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(sync_worker::testing::cycles(), base + 1);
    clock.advance(1s);
    await_cycles(2);
    // Ten edits within a second: one cycle, two seconds after the first.
    for (int i = 0; i < 10; ++i) {
        worker->nudge();
        clock.advance(100ms);
        ASSERT_TRUE(clock.await_waiters(1));
    }
    EXPECT_EQ(sync_worker::testing::cycles(), base + 2);
    clock.advance(1s);
    await_cycles(3);
    EXPECT_EQ(vault_lists(), 3u);
}

TEST_F(Cycle, SkippedWhileLockedOrSignedOutWithTheStatusUntouched) {
    set_locked(*state, true);
    start();
    ASSERT_TRUE(clock.await_waiters(1));
    for (int i = 0; i < 3000 && sync_worker::testing::skips() == skipped; ++i)
        ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(sync_worker::testing::skips(), skipped + 1);
    EXPECT_EQ(fake.request_count(), 0u);
    {
        auto& w = *worker;
        std::lock_guard lock(w.status_mutex);
        EXPECT_FALSE(w.status.last_error);
        EXPECT_FALSE(w.status.syncing);
    }
    // The unlock nudges: a cycle two seconds later.
    set_locked(*state, false);
    worker->nudge();
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(2s);
    await_cycles(1);
    EXPECT_EQ(vault_lists(), 1u);

    // Signed out: skipped, the next check a minute later.
    signed_out = true;
    fake.clear_requests();
    clock.advance(60s);
    ASSERT_TRUE(clock.await_waiters(1));
    for (int i = 0; i < 3000 && sync_worker::testing::skips() < skipped + 2; ++i)
        ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(sync_worker::testing::skips(), skipped + 2);
    EXPECT_EQ(fake.request_count(), 0u);
}

TEST_F(Cycle, ABusyServiceDelaysByItsRetryAfterAndTheFailureIsStored) {
    const std::string long_message(600, 'x');
    fake.script(
        "GET", "/v1/sync/vaults",
        {.status = 503,
         .headers = {{"Retry-After", "120"}},
         .body = nlohmann::json{{"error", {{"code", "busy"}, {"message", long_message}}}}.dump()});
    start();
    await_cycles(1);
    {
        auto& w = *worker;
        std::lock_guard lock(w.status_mutex);
        ASSERT_TRUE(w.status.last_error);
        auto db = state->db.lock();
        auto row = sync_store::state(*db);
        ASSERT_TRUE(row && row->last_error);
        EXPECT_EQ(*row->last_error, *w.status.last_error);
    }
    clock.advance(119s);
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(sync_worker::testing::cycles(), base + 1);
    clock.advance(1s);
    await_cycles(2);
}

TEST_F(Cycle, StopReturnsWhileTheWorkerWaits) {
    start();
    await_cycles(1);
    sync_worker::stop();
    EXPECT_EQ(clock.waiters(), 0u);
}

}  // namespace
}  // namespace klv::test
