// The sync commands against the fake account service on loopback TLS with its device flow and
// sync routes, a real SQLite file, the in-memory keyring, the real audit log and a manual clock.
// New passphrase wrappings use the cheapest Argon2id cost the opener accepts (64 MiB).

#include "sync/commands/sync_commands.hpp"

#include "account/sync_account/join.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "account/commands/license.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "sync/commands/sync_status.hpp"
#include "sync/engine/engine.hpp"
#include "sync/pass/cycle.hpp"
#include "sync/store/sync_store.hpp"
#include "sync/store/worker.hpp"
#include "vault_crypto/wrap.hpp"

namespace klv::test {
namespace {

namespace license = commands::license;
namespace cs = commands::sync;
using namespace std::chrono_literals;

constexpr const char* kUserA = "9b2f6a3e-1c4d-4e5f-8a6b-7c8d9e0f1a2b";
constexpr const char* kUserB = "1c3e5a7b-2d4f-4a6b-8c0d-9e1f2a3b4c5d";
constexpr const char* kPassphrase = "violet canyon drift";
constexpr const char* kNewPassphrase = "amber tundra lantern";

class SyncCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            ::unsetenv(name);
        env.set("XDG_RUNTIME_DIR", (dir / "run").string());
        fake.enable_device_flow();
        fake.enable_sync();
        fake.add_account({.user_id = kUserA, .email = "a@example.com"});
        fake.add_account({.user_id = kUserB, .email = "b@example.com"});
        auto opened = database::open(dir / "data");
        ASSERT_TRUE(opened) << opened.error().display();
        state = std::make_shared<AppState>(std::move(*opened), false);
        set_locked(*state, false);
        audit_into(state);
        account::testing::set_clock(&clock);
        account::testing::clear_challenges();
        cs::testing::set_clock(&clock);
        cs::testing::reset_throttle();
        cs::clear_pending();
        vault_crypto::passphrase::Argon2Params cost;
        cost.memory_kib = 65536;
        cs::testing::set_argon2_cost(cost);
        license::reactions::clear();
        commands::app_lock::reactions::clear();
        // What the sync install adds: the worker hears of the session's changes and end.
        license::register_sync_reactions(block);
        account::SESSION.store(account::account_session());
    }
    void TearDown() override {
        cs::clear_pending();
        EXPECT_TRUE(cs::testing::await_expiry_idle());
        cs::testing::set_clock(nullptr);
        cs::testing::set_argon2_cost(std::nullopt);
        license::stop();
        account::testing::set_clock(nullptr);
        license::reactions::clear();
        commands::app_lock::reactions::clear();
    }

    void sign_in(const char* user) {
        auto s = license::sign_in_start(*state, std::nullopt);
        ASSERT_TRUE(s) << s.error().message();
        fake.approve(fake.user_codes().back(), user);
        auto p = license::sign_in_poll(*state, s->challenge_id);
        ASSERT_TRUE(p) << p.error().message();
        ASSERT_EQ(p->state, "authorized");
    }
    static std::vector<std::string> answers_for(const cs::RecoveryChallenge& c) {
        return {c.recovery_key.substr(c.confirm_groups[0] * 5, 4),
                c.recovery_key.substr(c.confirm_groups[1] * 5, 4)};
    }
    // Sets sync up for the signed-in account; the recovery key text.
    std::string set_up() {
        auto c = cs::setup_begin(*state, &worker, kPassphrase);
        EXPECT_TRUE(c) << c.error().message();
        if (!c) return "";
        auto on = cs::setup_confirm(*state, &worker, answers_for(*c));
        EXPECT_TRUE(on) << on.error().message();
        if (on) {
            EXPECT_EQ(on->phase, "on");
        }
        return c->recovery_key;
    }
    std::optional<std::string> account_key() {
        auto v = vault::platform::get_secret(sync_engine::kAccountKeyEntry);
        return v ? *v : std::nullopt;
    }
    std::size_t count(std::string_view method, std::string_view path) {
        std::size_t n = 0;
        for (const auto& r : fake.requests())
            n += r.method == method && r.path == path ? 1 : 0;
        return n;
    }
    std::vector<std::string> outcomes(std::string_view action) {
        std::vector<std::string> out;
        for (const auto& r : audit_rows(*state))
            if (r.action == action)
                for (std::int64_t i = 0; i < r.count; ++i)
                    out.push_back(r.outcome);
        return out;
    }

    ScopedLog log;
    TempDir dir;
    ScopedEnv env;
    FakeAccountService fake;
    std::unique_ptr<FakeAccountService::Use> use = fake.use();
    vault::platform::ScopedMemoryKeyring keyring;
    clock::testing::ManualClock clock{std::chrono::system_clock::now()};
    // The sync worker's control block the commands are handed, as the sync install registers it.
    std::shared_ptr<sync_worker::Worker> block = std::make_shared<sync_worker::Worker>(clock);
    sync_worker::Worker& worker = *block;
    std::shared_ptr<AppState> state;
};

TEST_F(SyncCommands, SetUpChangeTurnOffUnlockAndReset) {
    sign_in(kUserA);
    ASSERT_EQ(cs::compute_status(*state, &worker, true)->phase, "off");

    auto weak = cs::setup_begin(*state, &worker, "Password1234");
    ASSERT_FALSE(weak);
    EXPECT_EQ(weak.error().code(), "sync.weak_passphrase");
    EXPECT_EQ(weak.error().message(), "Avoid common words and patterns like Password1234.");

    auto challenge = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_TRUE(challenge) << challenge.error().message();
    ASSERT_EQ(challenge->recovery_key.size(), 69u);
    ASSERT_EQ(challenge->confirm_groups.size(), 2u);
    EXPECT_LT(challenge->confirm_groups[0], challenge->confirm_groups[1]);
    EXPECT_EQ(count("PUT", "/v1/sync/account-key"), 0u);

    // A wrong pair keeps the set-up pending; the right one afterwards turns sync on.
    auto wrong = cs::setup_confirm(*state, &worker, {"ZZZZ", "ZZZZ"});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().code(), "sync.confirmation");
    EXPECT_EQ(wrong.error().message(),
              fmt::format("Those are not groups {} and {} of your recovery key.",
                          challenge->confirm_groups[0] + 1, challenge->confirm_groups[1] + 1));
    auto answers = answers_for(*challenge);
    for (auto& a : answers)
        std::transform(a.begin(), a.end(), a.begin(), ::tolower);
    auto on = cs::setup_confirm(*state, &worker, answers);
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(on->phase, "on");
    const std::string old_recovery = challenge->recovery_key;

    const auto service = fake.sync_state()[kUserA];
    EXPECT_EQ(service["key_version"], 1);
    EXPECT_EQ(service["vaults"].size(), 1u);
    EXPECT_EQ(count("POST", "/v1/sync/vaults"), 1u);
    ASSERT_TRUE(account_key());
    const std::string secret_b64 = *account_key();
    EXPECT_EQ(outcomes("sync.enable"), (std::vector<std::string>{"failed", "ok"}));

    auto again = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "sync.already_set_up");

    auto now = cs::sync_now(*state, &worker);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->phase, "on");

    // Replacing the recovery key: the old text no longer opens the record, the passphrase does.
    auto replacement = cs::recovery_begin(*state, kPassphrase);
    ASSERT_TRUE(replacement) << replacement.error().message();
    auto setup_now = cs::setup_confirm(*state, &worker, answers_for(*replacement));
    ASSERT_FALSE(setup_now);
    EXPECT_EQ(setup_now.error().message(), "Start turning sync on again.");
    ASSERT_TRUE(cs::recovery_confirm(*state, answers_for(*replacement)));
    const std::string new_recovery = replacement->recovery_key;
    EXPECT_EQ(fake.sync_state()[kUserA]["key_version"], 2);

    // Changing the passphrase: a wrong current one first.
    auto bad = cs::change_passphrase(*state, "not the passphrase", kNewPassphrase, false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code(), "sync.wrong_secret");
    auto weak_next = cs::change_passphrase(*state, kPassphrase, "short", false);
    ASSERT_FALSE(weak_next);
    EXPECT_EQ(weak_next.error().code(), "sync.weak_passphrase");
    ASSERT_TRUE(cs::change_passphrase(*state, kPassphrase, kNewPassphrase, false));
    EXPECT_EQ(outcomes("sync.passphrase_change"),
              (std::vector<std::string>{"failed", "failed", "ok"}));

    // Turning sync off here: the key leaves the keyring; the account still has one.
    auto off = cs::disable(*state, &worker);
    ASSERT_TRUE(off) << off.error().message();
    EXPECT_EQ(off->phase, "needs_unlock");
    EXPECT_FALSE(off->prompt_unlock);
    EXPECT_EQ(account_key(), std::nullopt);
    EXPECT_EQ(outcomes("sync.disable"), std::vector<std::string>{"ok"});

    // The old recovery key five times, then the throttle.
    for (int i = 0; i < 5; ++i) {
        auto u = cs::unlock(*state, &worker, "recovery_key", old_recovery);
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().code(), "sync.wrong_secret") << i;
    }
    auto throttled = cs::unlock(*state, &worker, "recovery_key", new_recovery);
    ASSERT_FALSE(throttled);
    EXPECT_EQ(throttled.error().code(), "sync.throttled");
    EXPECT_EQ(throttled.error().context().at("retry_after_secs"), "30");
    EXPECT_EQ(throttled.error().message(), "Too many wrong attempts. Try again in 30 s.");
    clock.advance(30s);
    auto passphrase_old = cs::unlock(*state, &worker, "passphrase", kPassphrase);
    ASSERT_FALSE(passphrase_old);
    EXPECT_EQ(passphrase_old.error().code(), "sync.wrong_secret");
    auto unlocked = cs::unlock(*state, &worker, "passphrase", kNewPassphrase);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    EXPECT_EQ(unlocked->phase, "on");
    EXPECT_EQ(account_key(), secret_b64);
    EXPECT_EQ(count("POST", "/v1/sync/vaults"), 1u);  // joined, not created again
    EXPECT_EQ(outcomes("sync.unlock").size(), 8u);

    // Reset: the confirmation is checked before anything else.
    for (const char* typed : {"RESE", "RESET!", "RESETS"}) {
        auto refused = cs::reset(*state, &worker, typed);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), "validation.invalid_value") << typed;
        EXPECT_EQ(refused.error().message(), "type RESET to confirm the reset");
    }
    EXPECT_TRUE(outcomes("sync.reset").empty());
    auto reset = cs::reset(*state, &worker, " reset ");
    ASSERT_TRUE(reset) << reset.error().message();
    EXPECT_EQ(reset->phase, "off");
    EXPECT_TRUE(fake.sync_state()[kUserA]["key_version"].is_null());
    EXPECT_TRUE(fake.sync_state()[kUserA]["vaults"].empty());
    EXPECT_EQ(account_key(), std::nullopt);
    EXPECT_EQ(outcomes("sync.reset"), std::vector<std::string>{"ok"});
    auto not_set_up = cs::reset(*state, &worker, "RESET");
    ASSERT_FALSE(not_set_up);
    EXPECT_EQ(not_set_up.error().code(), "sync.not_set_up");
    EXPECT_EQ(not_set_up.error().message(), "Sync is not set up for this account.");

    // Nothing secret went over the wire or into the log.
    std::vector<std::string> secrets = {kPassphrase, kNewPassphrase, old_recovery, new_recovery,
                                        secret_b64};
    for (const std::string& r : {old_recovery, new_recovery}) {
        std::string plain, lower;
        for (char c : r)
            if (c != '-') plain.push_back(c);
        for (char c : r)
            lower.push_back(static_cast<char>(::tolower(c)));
        secrets.push_back(plain);
        secrets.push_back(lower);
    }
    auto raw = base64::decode(secret_b64, true);
    ASSERT_TRUE(raw);
    std::string hex;
    for (auto b : *raw)
        hex += fmt::format("{:02x}", static_cast<unsigned>(b));
    secrets.push_back(hex);
    for (const auto& r : fake.requests()) {
        std::string all = r.target + "\n" + r.body;
        for (const auto& [k, v] : r.headers)
            all += "\n" + k + ": " + v;
        for (const auto& s : secrets)
            EXPECT_EQ(all.find(s), std::string::npos) << r.method << " " << r.path;
    }
    for (const auto& s : secrets)
        EXPECT_EQ(log.text().find(s), std::string::npos);
}

TEST_F(SyncCommands, ThrottleArithmetic) {
    using cs::throttle_reserve;
    auto retry = [](const std::expected<cs::Attempt, DomainError>& r) -> std::string {
        return r ? "" : r.error().context().at("retry_after_secs");
    };
    // Five in flight refuse a sixth with 1 s, though nothing was wrong.
    {
        std::vector<cs::Attempt> held;
        for (int i = 0; i < 5; ++i) {
            auto a = throttle_reserve();
            ASSERT_TRUE(a);
            held.push_back(std::move(*a));
        }
        EXPECT_EQ(retry(throttle_reserve()), "1");
    }
    // Dropped unfinished: the reservations came back.
    for (int i = 0; i < 4; ++i)
        throttle_reserve()->finish("sync.wrong_secret");
    throttle_reserve()->finish(std::nullopt);  // a success clears the count
    for (int i = 0; i < 4; ++i)
        throttle_reserve()->finish("sync.offline");  // other failures do not count
    for (int i = 0; i < 4; ++i)
        throttle_reserve()->finish("sync.wrong_secret");
    ASSERT_TRUE(throttle_reserve());
    throttle_reserve()->finish("sync.wrong_secret");  // the fifth: 30 s
    clock.advance(17100ms);
    EXPECT_EQ(retry(throttle_reserve()), "12");  // 12.9 s left
    clock.advance(12500ms);
    EXPECT_EQ(retry(throttle_reserve()), "1");  // 0.4 s left
    clock.advance(400ms);
    ASSERT_TRUE(throttle_reserve());
    // After the lock-out the count starts again: four more do not lock out.
    for (int i = 0; i < 4; ++i)
        throttle_reserve()->finish("sync.wrong_secret");
    EXPECT_TRUE(throttle_reserve());
}

// A restart is a new process over the same store: the wrong guesses counted before it and the
// wait they started still hold after it.
TEST_F(SyncCommands, ARestartKeepsTheWrongAttemptsAndTheWait) {
    sign_in(kUserA);
    set_up();
    ASSERT_TRUE(cs::disable(*state, &worker));
    auto restart = [&] {
        cs::testing::reset_throttle();
        auto opened = database::open(dir / "data");
        ASSERT_TRUE(opened) << opened.error().display();
        state = std::make_shared<AppState>(std::move(*opened), false);
        set_locked(*state, false);
        audit_into(state);
    };
    auto wrong = [&](int i) {
        auto u = cs::unlock(*state, &worker, "passphrase", "wrong guess at the passphrase");
        ASSERT_FALSE(u);
        EXPECT_EQ(u.error().code(), "sync.wrong_secret") << i;
    };
    auto refused_for = [&]() -> std::string {
        auto u = cs::unlock(*state, &worker, "passphrase", kPassphrase);
        if (u) return "unlocked";
        if (u.error().code() != "sync.throttled") return std::string(u.error().code());
        return u.error().context().at("retry_after_secs");
    };
    for (int i = 0; i < 3; ++i)
        wrong(i);
    restart();
    for (int i = 3; i < 5; ++i)
        wrong(i);  // the count went on: the fifth starts the wait
    restart();
    EXPECT_EQ(refused_for(), "30");
    clock.advance(12s);
    restart();
    EXPECT_EQ(refused_for(), "18");
    clock.advance(18s);
    restart();
    EXPECT_EQ(refused_for(), "unlocked");
}

TEST_F(SyncCommands, UnlockChecksTheThrottleBeforeTheMethod) {
    sign_in(kUserA);
    auto invalid = cs::unlock(*state, &worker, "Passphrase", kPassphrase);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().code(), "validation.invalid_value");
    for (int i = 0; i < 5; ++i)
        cs::throttle_reserve()->finish("sync.wrong_secret");
    auto throttled = cs::unlock(*state, &worker, "Passphrase", kPassphrase);
    ASSERT_FALSE(throttled);
    EXPECT_EQ(throttled.error().code(), "sync.throttled");
    EXPECT_EQ(outcomes("sync.unlock").size(), 2u);
}

TEST_F(SyncCommands, PendingLifetimeAndKinds) {
    sign_in(kUserA);
    // 899 s after the begin it still works.
    auto c = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_TRUE(c);
    clock.advance(840s);  // a wrong answer at minute 14 renews it
    ASSERT_FALSE(cs::setup_confirm(*state, &worker, {"ZZZZ", "ZZZZ"}));
    clock.advance(899s);
    auto on = cs::setup_confirm(*state, &worker, answers_for(*c));
    ASSERT_TRUE(on) << on.error().message();

    // A set-up pending: the recovery confirmation keeps it.
    ASSERT_TRUE(cs::disable(*state, &worker));
    worker.remember_remote_key(false);
    auto r = cs::recovery_begin(*state, kPassphrase);
    ASSERT_TRUE(r) << r.error().message();
    auto begun = cs::take_pending();
    ASSERT_TRUE(begun);
    ASSERT_TRUE(std::holds_alternative<sync_account::PreparedRecovery>(*begun));
    cs::put_pending(std::move(*begun));

    // 900 s: the expiry thread drops it.
    ASSERT_TRUE(clock.await_waiters(1));
    clock.advance(900s);
    ASSERT_TRUE(cs::testing::await_expiry_idle());
    auto gone = cs::recovery_confirm(*state, answers_for(*r));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code(), "sync.expired");
    EXPECT_EQ(gone.error().message(), "That recovery key is no longer pending. Start again.");
    EXPECT_TRUE(cs::setup_cancel(*state));
}

// A confirmation that meets a set-up keeps the set-up; a replacement whose key changed on another
// device meanwhile is refused by the service, said in words, and must be begun again.
TEST_F(SyncCommands, ARecoveryConfirmationMeetsASetUpOrAKeyChangedElsewhere) {
    sign_in(kUserA);
    auto setup = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_TRUE(setup) << setup.error().message();
    auto mixed = cs::recovery_confirm(*state, answers_for(*setup));
    ASSERT_FALSE(mixed);
    EXPECT_EQ(mixed.error().code(), "sync.expired");
    EXPECT_EQ(mixed.error().message(), "Start replacing the recovery key again.");
    auto on = cs::setup_confirm(*state, &worker, answers_for(*setup));  // still pending
    ASSERT_TRUE(on) << on.error().message();
    EXPECT_EQ(fake.sync_state()[kUserA]["key_version"], 1);

    auto replacement = cs::recovery_begin(*state, kPassphrase);
    ASSERT_TRUE(replacement) << replacement.error().message();
    // Another device changes the passphrase after this one fetched the key.
    auto held = cs::take_pending();
    ASSERT_TRUE(held);
    ASSERT_TRUE(cs::change_passphrase(*state, kPassphrase, kNewPassphrase, false));
    cs::put_pending(std::move(*held));
    const auto before = fake.sync_state()[kUserA];
    EXPECT_EQ(before["key_version"], 2);
    auto conflict = cs::recovery_confirm(*state, answers_for(*replacement));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code(), "sync.failed");
    EXPECT_EQ(conflict.error().message(),
              "The sync service refused the request: The sync key changed on another device; "
              "try again.");
    EXPECT_EQ(fake.sync_state()[kUserA], before);
    EXPECT_FALSE(cs::take_pending());  // begun again from the start
}

TEST_F(SyncCommands, AReplacementBegunByOneAccountNeverReachesAnother) {
    sign_in(kUserA);
    set_up();
    auto r = cs::recovery_begin(*state, kPassphrase);
    ASSERT_TRUE(r) << r.error().message();
    auto item = cs::take_pending();
    ASSERT_TRUE(item);
    cs::put_pending(std::move(*item));
    ASSERT_TRUE(license::sign_out(*state));
    EXPECT_FALSE(cs::take_pending());  // signing out dropped it

    // Even when an item survives into B's session, B's record is left alone.
    sign_in(kUserB);
    auto b = set_up();
    const auto b_before = fake.sync_state()[kUserB];
    ASSERT_TRUE(license::sign_out(*state));
    sign_in(kUserA);
    auto again = cs::recovery_begin(*state, kPassphrase);
    ASSERT_TRUE(again) << again.error().message();
    auto kept = cs::take_pending();
    ASSERT_TRUE(kept);
    ASSERT_TRUE(license::sign_out(*state));
    sign_in(kUserB);
    cs::put_pending(std::move(*kept));
    fake.clear_requests();
    auto refused = cs::recovery_confirm(*state, answers_for(*again));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "sync.security");
    EXPECT_EQ(refused.error().message(),
              "This device's sync belongs to another Kelvantrim account.");
    EXPECT_EQ(count("PUT", "/v1/sync/account-key"), 0u);
    EXPECT_EQ(fake.sync_state()[kUserB], b_before);
    EXPECT_FALSE(cs::take_pending());
}

TEST_F(SyncCommands, RepairUsesTheKeyThisDeviceHolds) {
    sign_in(kUserA);
    set_up();
    auto no_repair = cs::change_passphrase(*state, "forgotten entirely", kNewPassphrase, false);
    ASSERT_FALSE(no_repair);
    EXPECT_EQ(no_repair.error().code(), "sync.wrong_secret");
    ASSERT_TRUE(cs::change_passphrase(*state, "forgotten entirely", kNewPassphrase, true));
    // The failure count was cleared: four wrong ones do not lock out.
    for (int i = 0; i < 4; ++i)
        ASSERT_FALSE(cs::change_passphrase(*state, "forgotten entirely", kPassphrase, false));
    ASSERT_TRUE(cs::change_passphrase(*state, kNewPassphrase, kPassphrase, false));
    // Without the device key, repair cannot help.
    ASSERT_TRUE(cs::disable(*state, &worker));
    auto without = cs::change_passphrase(*state, "forgotten entirely", kNewPassphrase, true);
    ASSERT_FALSE(without);
    EXPECT_EQ(without.error().code(), "sync.wrong_secret");
}

TEST_F(SyncCommands, ResetErrors) {
    struct Case {
        SyncError error;
        const char* code;
        const char* message;
        std::optional<std::string> retry;
    };
    const std::vector<Case> cases = {
        {SyncError{.kind = SyncError::Kind::Busy, .retry_after = 0}, "sync.throttled",
         "Encrypted sync was reset too often. Try again in 1 s.", "1"},
        {SyncError{.kind = SyncError::Kind::Busy}, "sync.throttled",
         "Encrypted sync was reset too often. Try again in 3600 s.", "3600"},
        {SyncError{.kind = SyncError::Kind::Conflict}, "sync.reset_changed",
         "The sync key changed on another device in the meantime. Check the other devices, then "
         "try again.",
         std::nullopt},
        {SyncError::of(SyncError::Kind::NotFound), "sync.not_set_up",
         "Sync is not set up for this account.", std::nullopt},
        {SyncError::of(SyncError::Kind::Offline), "sync.offline",
         "Offline: the sync service could not be reached.", std::nullopt},
    };
    for (const auto& c : cases) {
        const DomainError e = cs::reset_error(c.error);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_EQ(e.message(), c.message);
        if (c.retry) {
            EXPECT_EQ(e.context().at("retry_after_secs"), *c.retry);
        }
    }
}

TEST_F(SyncCommands, SkipUnlockOnADeviceThatNeverHadSync) {
    sign_in(kUserA);
    fake.replace_account_key(kUserA,
                             {{"public_key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                              {"wrapped_by_passphrase", "AQI="},
                              {"argon2_params",
                               {{"algorithm", "argon2id"},
                                {"version", 19},
                                {"memory_kib", 65536},
                                {"iterations", 3},
                                {"parallelism", 1},
                                {"salt", "AAAAAAAAAAAAAAAAAAAAAA=="}}},
                              {"wrapped_by_recovery", "AwQ="},
                              {"key_version", 1}});
    auto before = cs::compute_status(*state, &worker, true);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->phase, "needs_unlock");
    EXPECT_TRUE(before->prompt_unlock);
    auto skipped = cs::skip_unlock(*state, &worker);
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_EQ(skipped->phase, "needs_unlock");
    EXPECT_FALSE(skipped->prompt_unlock);
}

TEST_F(SyncCommands, SetUpRefusals) {
    // Signed out and into another account between begin and confirm: nothing is uploaded.
    sign_in(kUserA);
    auto begun = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_TRUE(begun);
    auto item = cs::take_pending();
    ASSERT_TRUE(item);
    ASSERT_TRUE(license::sign_out(*state));
    sign_in(kUserB);
    cs::put_pending(std::move(*item));
    fake.clear_requests();
    auto other = cs::setup_confirm(*state, &worker, answers_for(*begun));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), "sync.security");
    EXPECT_EQ(other.error().message(), "This device's sync belongs to another Kelvantrim account.");
    EXPECT_EQ(count("PUT", "/v1/sync/account-key"), 0u);
    EXPECT_FALSE(cs::take_pending());

    // Another device set the account up meanwhile.
    auto second = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_TRUE(second);
    fake.replace_account_key(kUserB,
                             {{"public_key", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="},
                              {"wrapped_by_passphrase", "AQI="},
                              {"argon2_params",
                               {{"algorithm", "argon2id"},
                                {"version", 19},
                                {"memory_kib", 65536},
                                {"iterations", 3},
                                {"parallelism", 1},
                                {"salt", "AAAAAAAAAAAAAAAAAAAAAA=="}}},
                              {"wrapped_by_recovery", "AwQ="},
                              {"key_version", 1}});
    auto conflict = cs::setup_confirm(*state, &worker, answers_for(*second));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().code(), "sync.failed");
    EXPECT_EQ(conflict.error().message(),
              "The sync service refused the request: Sync is already set up for this account. "
              "Unlock it with your passphrase.");
    EXPECT_FALSE(cs::take_pending());
    EXPECT_EQ(outcomes("sync.enable"), (std::vector<std::string>{"failed", "failed"}));
}

TEST_F(SyncCommands, AFailedJoinLeavesTheKeyOnTheService) {
    sign_in(kUserA);
    auto begun = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_TRUE(begun);
    fake.script("GET", "/v1/sync/vaults", {.status = 503, .body = "{}"});
    auto failed = cs::setup_confirm(*state, &worker, answers_for(*begun));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), "sync.offline");
    EXPECT_EQ(fake.sync_state()[kUserA]["key_version"], 1);
    EXPECT_EQ(account_key(), std::nullopt);
    auto again = cs::setup_begin(*state, &worker, kPassphrase);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), "sync.already_set_up");
    // The device joins with unlock instead.
    auto unlocked = cs::unlock(*state, &worker, "passphrase", kPassphrase);
    ASSERT_TRUE(unlocked) << unlocked.error().message();
    EXPECT_EQ(unlocked->phase, "on");
}

// A secret store in memory that refuses writes on demand.
class Secrets final : public sync_secrets::SecretStore {
  public:
    Result<std::optional<std::string>> get(std::string_view ref) const override {
        auto it = items.find(std::string(ref));
        return it == items.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    Status set(std::string_view ref, std::string_view value) const override {
        if (refuse) return fail("the keyring refused the write");
        items[std::string(ref)] = std::string(value);
        return {};
    }
    Status remove(std::string_view ref) const override {
        items.erase(std::string(ref));
        return {};
    }
    mutable std::map<std::string, std::string> items;
    bool refuse = false;
};

TEST_F(SyncCommands, JoiningThePersonalVault) {
    constexpr const char* kUser = "5b7c1d2e-3f4a-4b5c-8d6e-7f8091a2b3c4";
    fake.add_account(
        {.user_id = kUser, .email = "c@example.com", .device_of_token = {{"tok-join", "laptop"}}});
    auto client = SyncClient::make(fake.origin(), "tok-join");
    ASSERT_TRUE(client);
    const sync_engine::Session session{kUser, std::move(*client)};
    auto secret = vault_crypto::random_bytes<32>();
    ASSERT_TRUE(secret);
    const auto pair = vault_crypto::keys::AccountKeyPair::from_secret_bytes(std::move(*secret));
    Secrets secrets;
    sync_engine::Device device{state->db, secrets, dir / "keys"};
    auto bound = [&] { return sync_store::state(*state->db.lock())->binding(); };
    auto vault = [&](const std::string& id, std::uint32_t epoch, const std::string& sealer) {
        vault_crypto::Key32 key;
        key[0] = 7;
        auto sealed =
            vault_crypto::wrap::seal_vault_key(pair, pair.public_key, {id, kUser, kUser, 1}, key);
        return nlohmann::json{{"id", id},
                              {"kind", "personal"},
                              {"key_epoch", epoch},
                              {"wrapped_vault_key", sync_client::encode(*sealed)},
                              {"wrapped_key_epoch", epoch},
                              {"sealed_by_user_id", sealer}};
    };
    const nlohmann::json team = {{"id", "7e57a000-0000-4000-8000-000000000001"},
                                 {"kind", "team"},
                                 {"key_epoch", 1},
                                 {"wrapped_vault_key", "AQID"},
                                 {"wrapped_key_epoch", 1},
                                 {"sealed_by_user_id", kUserA},
                                 {"org_id", "org-1"},
                                 {"purpose", "team"}};
    auto list = [&](nlohmann::json vaults) {
        fake.script("GET", "/v1/sync/vaults", {.body = nlohmann::json{{"vaults", vaults}}.dump()});
    };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* code;  // nullptr: joined
        const char* message;
    };
    const std::string personal = "1e57a000-0000-4000-8000-000000000002";
    const std::vector<Case> cases = {
        {"key epoch 2", [&] { list({vault(personal, 2, kUser)}); }, "sync.security",
         "The vault key changed (epoch 2); update Kelvantrim to keep syncing."},
        {"sealed by another user", [&] { list({vault(personal, 1, kUserA)}); }, "sync.security",
         "Sync stopped: the personal vault key was not sealed by this account"},
        {"a keyring that refuses",
         [&] {
             list({vault(personal, 1, kUser)});
             secrets.refuse = true;
         },
         "sync.keyring", nullptr},
        {"a team vault then the personal one",
         [&] {
             secrets.refuse = false;
             list({team, vault(personal, 1, kUser)});
         },
         nullptr, nullptr},
    };
    for (const auto& c : cases) {
        fake.clear_requests();
        c.arrange();
        auto joined = sync_account::join_vault(pair, device, session);
        EXPECT_EQ(count("POST", "/v1/sync/vaults"), 0u) << c.name;
        if (!c.code) {
            ASSERT_TRUE(joined) << c.name << ": " << joined.error().text();
            EXPECT_EQ(bound()->vault_id, personal);
            continue;
        }
        ASSERT_FALSE(joined) << c.name;
        const DomainError e = cs::engine_error(joined.error());
        EXPECT_EQ(e.code(), c.code) << c.name;
        if (c.message) {
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
        EXPECT_TRUE(secrets.items.empty()) << c.name;
        EXPECT_FALSE(bound()) << c.name;
    }
    // No vault on the service: exactly one creation, its keys in order, then joined.
    ASSERT_TRUE(sync_engine::forget_device_secrets(device, false));
    fake.clear_requests();
    secrets.items.clear();
    ASSERT_TRUE(sync_account::join_vault(pair, device, session));
    EXPECT_EQ(count("POST", "/v1/sync/vaults"), 1u);
    for (const auto& r : fake.requests())
        if (r.method == "POST" && r.path == "/v1/sync/vaults") {
            const auto body = nlohmann::json::parse(r.body);
            EXPECT_EQ(r.body.find("\"kind\""), 1u);
            EXPECT_LT(r.body.find("\"id\""), r.body.find("\"wrapped_vault_key\""));
            EXPECT_EQ(body["kind"], "personal");
        }
    EXPECT_EQ(secrets.items.count(std::string(sync_engine::kAccountKeyEntry)), 1u);
    ASSERT_TRUE(bound());
}

TEST_F(SyncCommands, AKeyringFailureWhileTurningOffIsRetryable) {
    sign_in(kUserA);
    set_up();
    keyring->fail_with("the Secret Service is locked");
    auto off = cs::disable(*state, &worker);
    keyring->fail_with(std::nullopt);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().code(), "sync.keyring");
    EXPECT_TRUE(off.error().retryable());
    EXPECT_NE(off.error().message().find("Make sure the system keyring"), std::string::npos);
    EXPECT_EQ(outcomes("sync.disable"), std::vector<std::string>{"failed"});
}

TEST_F(SyncCommands, TurningOffEndsTheRequestOfThePassUnderWayAtOnce) {
    sign_in(kUserA);
    set_up();
    // The service takes the pass's vault listing and never answers it.
    fake.script("GET", "/v1/sync/vaults", {.hold = true});
    fake.clear_requests();
    const auto cycles = sync_worker::testing::cycles();
    ASSERT_TRUE(sync_worker::spawn(state, block));
    struct Stop {
        ~Stop() { sync_worker::stop(); }
    } stop;
    for (std::size_t n = 1; count("GET", "/v1/sync/vaults") == 0; ++n)
        ASSERT_TRUE(fake.wait_for_requests(n, 20s));
    {
        auto& w = worker;
        std::lock_guard lock(w.status_mutex);
        ASSERT_TRUE(w.status.syncing);
    }

    auto off = cs::disable(*state, &worker);
    ASSERT_TRUE(off) << off.error().message();
    // The pass ends with the reply still held: as turned off, with nothing to report.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (sync_worker::testing::cycles() == cycles && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sync_worker::testing::cycles(), cycles + 1);
    {
        auto& w = worker;
        std::lock_guard lock(w.status_mutex);
        EXPECT_FALSE(w.status.syncing);
        EXPECT_EQ(w.status.last_error, std::nullopt);
    }
    EXPECT_EQ(count("GET", "/v1/sync/vaults"), 1u);
    EXPECT_EQ(outcomes("sync.disable"), std::vector<std::string>{"ok"});
}

}  // namespace
}  // namespace klv::test
