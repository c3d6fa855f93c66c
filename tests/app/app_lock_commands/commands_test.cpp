#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/app_lock_commands/commands.hpp"
#include "lock_fixture.hpp"
#include "models/ssh_options.hpp"
#include "store/app_lock/verifier.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/settings/settings_store.hpp"
#include "undeletable_keyring.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
namespace lock = klv::app_lock;
namespace platform = klv::vault::platform;

const std::string kVerifier(lock::kVerifierRef);
const std::string kBiometric(lock::kBiometricRef);

class AppLockCommands : public ::testing::Test {
  protected:
    void SetUp() override { world = LockWorld::without_lock(); }

    // Sets a first passphrase and forgets what that recorded.
    void configure(const char* passphrase = kPass) {
        auto r =
            world->call("app_lock_set_passphrase", {{"current", nullptr}, {"next", passphrase}});
        ASSERT_TRUE(r.ok) << r.value.dump();
        recorder.take_calls();
    }

    AuditRow last_audit() { return world->last_audit(); }

    platform::ScopedMemoryKeyring keyring;
    Recorder recorder;
    std::unique_ptr<LockWorld> world;
};

TEST_F(AppLockCommands, FirstPassphraseConfiguresAndStoresVerifierAndFlag) {
    auto r = world->call("app_lock_set_passphrase", {{"next", kPass}});  // "current" absent
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, json::parse(R"({"configured":true,"locked":false,"idle_lock_in_secs":899,
                                       "recovery":null})"));
    EXPECT_TRUE(world->flag());
    auto phc = lock::parse_phc(keyring->items().at(kVerifier));
    ASSERT_TRUE(phc.has_value());
    EXPECT_EQ(phc->type, Argon2_id);
    EXPECT_EQ(phc->memory_kib, 19456u);
    EXPECT_TRUE(lock::verify_passphrase(*phc, kPass));

    auto audit = last_audit();
    EXPECT_EQ(audit.action, "app_lock.configure");
    EXPECT_EQ(audit.detail, "lock enabled");
    EXPECT_EQ(audit.outcome, "ok");
}

TEST_F(AppLockCommands, ChangeNeedsTheCurrentPassphraseAndIsThrottled) {
    configure();
    auto missing = world->call("app_lock_set_passphrase", {{"current", nullptr}, {"next", kOther}});
    EXPECT_EQ(missing.code(), "remote.operation_failed");
    EXPECT_EQ(missing.message(), "Enter the current app-lock passphrase to change it.");

    for (int attempt = 1; attempt <= 3; ++attempt) {
        auto wrong = world->call("app_lock_set_passphrase",
                                 {{"current", "not the passphrase"}, {"next", kOther}});
        ASSERT_FALSE(wrong.ok);
        EXPECT_EQ(wrong.code(), "app_lock.incorrect") << attempt;
        EXPECT_EQ(wrong.value["retryable"], true);
    }
    // Every refusal is audited as a failure with its code added to the command's detail (quick
    // repeats are counted on the first one's entry).
    EXPECT_EQ(world->audit_count("app_lock.configure", "failed"), 4);
    EXPECT_EQ(world->first_detail("app_lock.configure", "failed"),
              "lock enabled \u00b7 remote.operation_failed");

    auto blocked = world->call("app_lock_set_passphrase", {{"current", kPass}, {"next", kOther}});
    EXPECT_EQ(blocked.code(), "app_lock.throttled");
    const auto secs = blocked.value["context"].value("retry_secs", "");
    EXPECT_TRUE(secs == "2" || secs == "1") << secs;
    EXPECT_EQ(blocked.value["retryable"], true);
    // The old passphrase is still the one in force.
    EXPECT_TRUE(lock::verify_passphrase(*lock::parse_phc(keyring->items().at(kVerifier)), kPass));
}

TEST_F(AppLockCommands, ChangeReplacesTheVerifierAndDropsTheBiometricRecord) {
    configure();
    ASSERT_TRUE(platform::set_secret(kBiometric, R"({"challenge":"","token_sha256":"",
                                                     "verifier_sha256":""})"));
    auto r = world->call("app_lock_set_passphrase", {{"current", kPass}, {"next", kOther}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["configured"], true);
    const auto items = keyring->items();
    EXPECT_TRUE(lock::verify_passphrase(*lock::parse_phc(items.at(kVerifier)), kOther));
    EXPECT_FALSE(items.contains(kBiometric));
    EXPECT_EQ(world->audit_count("app_lock.configure", "ok"), 2);
}

TEST_F(AppLockCommands, ShortPassphraseIsRefusedBeforeTheKeyringEvenWhileVerifying) {
    // The start-up verification never finishes here, and the keyring would fail every call.
    world = std::make_unique<LockWorld>(false, std::chrono::milliseconds(10));
    keyring->fail_with("keyring down");
    // Still locked, so the gate refuses the call; the body itself checks the rule first.
    EXPECT_EQ(world->call("app_lock_set_passphrase", {{"next", "short"}}).code(), "app.locked");
    auto r = commands::app_lock::app_lock_set_passphrase(*world->state, std::nullopt, "short");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), "validation.invalid_value");
    EXPECT_EQ(r.error().context().at("field"), "passphrase");
    EXPECT_EQ(r.error().message(), "App-lock passphrase must be at least 8 characters.");
}

TEST_F(AppLockCommands, SetPassphraseRefusals) {
    struct Case {
        const char* name;
        bool flag;  // stored flag at start (configured, locked)
        bool keyring_down;
        std::string code;
        std::string message_start;
    };
    const Case cases[] = {
        {"keyring unreadable", false, true, "remote.operation_failed",
         "The OS keyring is unavailable: "},
        {"configured, verifier missing", true, false, "remote.operation_failed",
         "The app-lock verifier is missing from the OS keyring. Reset the app lock before setting "
         "a new passphrase."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = c.flag ? std::make_unique<LockWorld>(true) : LockWorld::without_lock();
        set_locked(*world->state, false);
        keyring->fail_with(c.keyring_down ? std::optional<std::string>("keyring down")
                                          : std::nullopt);
        auto r = world->call("app_lock_set_passphrase", {{"next", kPass}});
        EXPECT_EQ(r.code(), c.code);
        EXPECT_EQ(r.message().substr(0, c.message_start.size()), c.message_start);
        keyring->fail_with(std::nullopt);
        EXPECT_FALSE(keyring->items().contains(kVerifier));
    }
}

// A failure between the verifier and the flag never leaves "configured, no verifier".
TEST_F(AppLockCommands, VerifierAndFlagNeverDisagreeAfterAFailedSet) {
    // The keyring refuses the verifier: no flag is written.
    keyring->refuse_writes("write refused");
    auto refused = world->call("app_lock_set_passphrase", {{"next", kPass}});
    EXPECT_FALSE(refused.ok);
    EXPECT_FALSE(world->flag());
    keyring->refuse_writes(std::nullopt);

    // The database refuses the flag: the new verifier is taken back.
    world->sql(
        "CREATE TRIGGER no_flag BEFORE INSERT ON app_lock_meta "
        "BEGIN SELECT RAISE(ABORT, 'flag refused'); END;");
    auto no_flag = world->call("app_lock_set_passphrase", {{"next", kPass}});
    EXPECT_FALSE(no_flag.ok);
    EXPECT_NE(no_flag.message().find("flag refused"), std::string::npos) << no_flag.message();
    EXPECT_FALSE(keyring->items().contains(kVerifier));
    EXPECT_EQ(world->call("app_lock_state").value["configured"], false);

    // A change whose flag cannot be written keeps the old verifier.
    world->sql("DROP TRIGGER no_flag;");
    configure();
    world->sql(
        "CREATE TRIGGER no_flag BEFORE INSERT ON app_lock_meta "
        "BEGIN SELECT RAISE(ABORT, 'flag refused'); END;");
    auto change = world->call("app_lock_set_passphrase", {{"current", kPass}, {"next", kOther}});
    EXPECT_FALSE(change.ok);
    EXPECT_TRUE(lock::verify_passphrase(*lock::parse_phc(keyring->items().at(kVerifier)), kPass));
}

TEST_F(AppLockCommands, DisableRemovesTheLock) {
    configure();
    auto wrong = world->call("app_lock_disable", {{"passphrase", "not the passphrase"}});
    EXPECT_EQ(wrong.code(), "app_lock.incorrect");
    EXPECT_TRUE(keyring->items().contains(kVerifier));

    auto r = world->call("app_lock_disable", {{"passphrase", kPass}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, json::parse(R"({"configured":false,"locked":false,
                                       "idle_lock_in_secs":null,"recovery":null})"));
    EXPECT_FALSE(keyring->items().contains(kVerifier));
    EXPECT_FALSE(world->flag());
    auto audit = last_audit();
    EXPECT_EQ(audit.action, "app_lock.disable");
    EXPECT_EQ(audit.detail, std::nullopt);
    // Without a lock, engaging is refused and the workspace stays open.
    auto engage = world->call("app_lock_engage");
    EXPECT_EQ(engage.message(), "Set an app-lock passphrase before locking the workspace.");
    EXPECT_FALSE(world->state->app_lock.is_locked());
}

TEST_F(AppLockCommands, DisableWhoseFlagCannotBeClearedKeepsTheLock) {
    configure();
    world->sql(
        "CREATE TRIGGER keep_flag BEFORE DELETE ON app_lock_meta "
        "BEGIN SELECT RAISE(ABORT, 'flag kept'); END;");
    auto r = world->call("app_lock_disable", {{"passphrase", kPass}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message().find("flag kept"), std::string::npos) << r.message();
    EXPECT_TRUE(keyring->items().contains(kVerifier));
    EXPECT_TRUE(world->flag());
    EXPECT_EQ(world->call("app_lock_state").value["configured"], true);
}

TEST_F(AppLockCommands, EngageUnlockAndTheGate) {
    configure();
    auto engaged = world->call("app_lock_engage");
    ASSERT_TRUE(engaged.ok) << engaged.value.dump();
    EXPECT_EQ(engaged.value["locked"], true);
    EXPECT_EQ(recorder.take_calls(),
              (std::vector<std::string>{"remote_desktop app_locked", "ai workspace locked",
                                        "clear_pending_sync", "nudge_sync", "tray"}));
    EXPECT_EQ(last_audit().action, "app_lock.engage");
    EXPECT_EQ(recorder.event_count(), 0u);  // the command itself sends no event

    // Locked: the gate refuses what is not allow-listed.
    auto refused = world->call("app_lock_disable", {{"passphrase", kPass}});
    EXPECT_EQ(refused.code(), "app.locked");
    EXPECT_EQ(refused.value["context"].value("command", ""), "app_lock_disable");

    auto wrong = world->call("app_lock_unlock", {{"passphrase", "not the passphrase"}});
    EXPECT_EQ(wrong.code(), "app_lock.incorrect");
    auto audit = last_audit();
    EXPECT_EQ(audit.action, "app_lock.unlock");
    EXPECT_EQ(audit.detail, "incorrect passphrase \u00b7 app_lock.incorrect");
    EXPECT_EQ(audit.outcome, "failed");
    EXPECT_TRUE(world->state->app_lock.is_locked());

    auto r = world->call("app_lock_unlock", {{"passphrase", kPass}});
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value["locked"], false);
    EXPECT_EQ(r.value["idle_lock_in_secs"], 899);
    EXPECT_EQ(recorder.take_calls(), (std::vector<std::string>{"runbooks", "nudge_sync", "tray"}));
    EXPECT_EQ(recorder.event_count(), 0u);
}

TEST_F(AppLockCommands, ThrottledUnlockIsAuditedAsDenied) {
    configure();
    world->call("app_lock_engage");
    for (int i = 0; i < 3; ++i)
        world->call("app_lock_unlock", {{"passphrase", "wrong one!"}});
    auto r = world->call("app_lock_unlock", {{"passphrase", kPass}});
    EXPECT_EQ(r.code(), "app_lock.throttled");
    auto audit = last_audit();
    EXPECT_EQ(audit.detail, "throttled \u00b7 app_lock.throttled");
    EXPECT_EQ(audit.outcome, "denied");
    EXPECT_TRUE(world->state->app_lock.is_locked());
}

TEST_F(AppLockCommands, StillVerifyingIsRefusedWithItsCode) {
    world = std::make_unique<LockWorld>(false, std::chrono::milliseconds(10));
    auto r = world->call("app_lock_unlock", {{"passphrase", kPass}});
    EXPECT_EQ(r.code(), "app_lock.verifying");
    EXPECT_EQ(r.message(), lock::kStillVerifyingMessage);
    auto audit = last_audit();
    EXPECT_EQ(audit.detail, "still verifying \u00b7 app_lock.verifying");
    EXPECT_EQ(audit.outcome, "denied");
}

TEST_F(AppLockCommands, TouchAndStateApplyTheIdleRule) {
    configure();
    auto& app_lock = world->state->app_lock;
    // Idle for longer than the default 15 minutes.
    const auto long_ago =
        lock::Activity{std::chrono::steady_clock::now() - std::chrono::minutes(16),
                       std::chrono::system_clock::now() - std::chrono::minutes(16)};
    app_lock.status()->activity = long_ago;
    auto state = world->call("app_lock_state");
    EXPECT_EQ(state.value["locked"], true);
    EXPECT_EQ(recorder.take_calls().size(), 5u);  // on_locked ran once
    EXPECT_EQ(recorder.event_count(), 0u);

    // Touching while locked does not move the activity.
    auto touched = world->call("app_lock_touch");
    EXPECT_EQ(touched.value["locked"], true);
    EXPECT_EQ(app_lock.status()->activity->monotonic, long_ago.monotonic);
    EXPECT_TRUE(recorder.take_calls().empty());

    // Unlocked again, a touch records activity and the state keeps counting from it.
    ASSERT_TRUE(world->call("app_lock_unlock", {{"passphrase", kPass}}).ok);
    app_lock.status()->activity =
        lock::Activity{std::chrono::steady_clock::now() - std::chrono::minutes(10),
                       std::chrono::system_clock::now() - std::chrono::minutes(10)};
    auto again = world->call("app_lock_touch");
    EXPECT_EQ(again.value["locked"], false);
    EXPECT_EQ(again.value["idle_lock_in_secs"], 899);
}

TEST_F(AppLockCommands, TimeoutComesFromTheStoredSettings) {
    ScopedLog log;
    EXPECT_EQ(commands::app_lock::app_lock_timeout(*world->state), std::chrono::minutes(15));
    {
        auto settings = settings::AppSettings::defaults();
        settings.app_lock_timeout_minutes = 30;
        auto db = world->state->db.lock();
        ASSERT_TRUE(database::save_settings(*db, settings));
    }
    EXPECT_EQ(commands::app_lock::app_lock_timeout(*world->state), std::chrono::minutes(30));
    EXPECT_EQ(log.count("could not load settings"), 0u);
    world->sql("DROP TABLE app_settings;");  // unreadable settings: the default, with a warning
    EXPECT_EQ(commands::app_lock::app_lock_timeout(*world->state), std::chrono::minutes(15));
    EXPECT_EQ(
        log.count(" WARN  could not load settings for the app lock; using the default timeout: "),
        1u)
        << log.text();
}

TEST_F(AppLockCommands, ResetConditions) {
    struct Case {
        const char* name;
        bool configured;
        bool verifier_present;
        bool keyring_down;
        const char* confirmation;
        std::string message;
    };
    const std::string only_missing =
        "The app lock can only be reset when its verifier is missing from a working OS keyring.";
    const std::string confirm = "Type RESET to confirm resetting the app lock.";
    const Case cases[] = {
        {"lower-case confirmation", true, false, false, "reset", confirm},
        {"padded confirmation", true, false, false, " RESET", confirm},
        {"verifier present", true, true, false, "RESET", only_missing},
        {"keyring unreadable", true, false, true, "RESET", only_missing},
        {"not configured", false, false, false, "RESET", only_missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world = c.configured ? std::make_unique<LockWorld>(true) : LockWorld::without_lock();
        if (c.verifier_present) {
            ASSERT_TRUE(platform::set_secret(kVerifier, *lock::derive_verifier(kPass)));
        }
        ASSERT_TRUE(platform::set_secret("server::keep-me", "a server password"));
        keyring->fail_with(c.keyring_down ? std::optional<std::string>("keyring down")
                                          : std::nullopt);
        auto r = world->call("app_lock_reset", {{"confirmation", c.confirmation}});
        keyring->fail_with(std::nullopt);
        EXPECT_EQ(r.code(), "remote.operation_failed");
        EXPECT_EQ(r.message(), c.message);
        EXPECT_TRUE(keyring->items().contains("server::keep-me"));
        (void)platform::delete_secret(kVerifier);
        auto audit = last_audit();
        EXPECT_EQ(audit.action, "app_lock.reset");
        EXPECT_EQ(audit.detail, "stored secrets wiped \u00b7 remote.operation_failed");
        EXPECT_EQ(audit.outcome, "failed");
    }
}

class AppLockReset : public AppLockCommands {
  protected:
    void SetUp() override {
        // Configured, but the verifier is gone from a working keyring: locked with no way in.
        world = std::make_unique<LockWorld>(true);
        world->sql(
            "INSERT INTO servers (id, name, host, username, created_at, updated_at) VALUES "
            "('s1', 'one', 'h1', 'root', 'x', 'x'), ('s2', 'two', 'h2', 'root', 'x', 'x');"
            "INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) VALUES "
            "('c1', 's1', 'credential::one', 'password', 'x'),"
            "('c2', 's2', 'credential::one', 'password', 'x');");
        {
            auto db = world->state->db.lock();
            ASSERT_TRUE(lock::store_configured_flag(*db, true));
        }
        // A server that reaches its host through a proxy with a stored password.
        models::SshOptions options;
        options.proxy = models::SshProxy{
            .kind = models::ProxyKind::socks5, .host = "h", .port = 1080, .username = "u"};
        {
            auto db = world->state->db.lock();
            auto set =
                database::execute(*db, "UPDATE servers SET ssh_options_json = ?1 WHERE id = 's2'",
                                  {records::write(options)});
            ASSERT_TRUE(set) << set.error().display();
        }
        // The secrets of subsystems that keep their own: outside MCP servers, sync, identities.
        namespace r = commands::app_lock::reactions;
        r::add(r::Wiped::mcp_registry, "mcp",
               {.outside = [] { return Result<std::vector<std::string>>({"mcp::m1"}); }});
        r::add(r::Wiped::sync_device, "sync", {.after = [this]() -> Status {
                   recorder.add("forget sync-keys");
                   if (sync_failure)
                       return fail("could not turn sync off on this device: " + *sync_failure);
                   return {};
               }});
        r::add(r::Wiped::identities, "identities", {.stored = [](database::Connection&) {
                   return Result<std::vector<std::string>>({"identity::i1"});
               }});
        for (const auto& ref : wiped)
            ASSERT_TRUE(platform::set_secret(ref, "secret of " + ref));
        ASSERT_TRUE(platform::set_secret(kBiometric, "{}"));
        ASSERT_TRUE(platform::set_secret("unrelated::kept", "not ours to wipe"));
    }

    std::vector<std::string> wiped = {
        "mcp::m1",
        "operator::alert-webhook-url",
        "operator::alert-slack-url",
        "operator::alert-teams-url",
        "operator::alert-discord-url",
        "operator::alert-email",
        "operator::alert-email-password",
        "ai-control::token",
        "ai-control::permissions-key",
        "external::hashicorp-vault",
        "external::bitwarden-session",
        "ai-suggest::anthropic-key",
        "server::s1",
        "server::s2",
        "credential::one",
        "identity::i1",
        "proxy::socks5://u@h:1080",
        "commercial::access-token",
    };
    std::optional<std::string> sync_failure;
};

TEST_F(AppLockReset, WipesEveryDeviceSecretAndOpensTheWorkspace) {
    ASSERT_TRUE(world->state->app_lock.is_locked());
    auto before = world->call("app_lock_state");
    EXPECT_EQ(before.value["recovery"]["kind"], "verifier_missing");

    auto r = world->call("app_lock_reset", {{"confirmation", "RESET"}});  // passes the gate
    ASSERT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value, json::parse(R"({"configured":false,"locked":false,
                                       "idle_lock_in_secs":null,"recovery":null})"));
    EXPECT_EQ(keyring->items(),
              (std::map<std::string, std::string>{{"unrelated::kept", "not ours to wipe"}}));
    EXPECT_FALSE(world->flag());
    EXPECT_EQ(recorder.take_calls(),
              (std::vector<std::string>{"forget sync-keys", "remote_desktop app_lock_reset",
                                        "window_policy"}));
    auto audit = last_audit();
    EXPECT_EQ(audit.detail, "stored secrets wiped");
    EXPECT_EQ(audit.outcome, "ok");
}

TEST_F(AppLockReset, FailedSyncShutdownKeepsTheLockAndCanBeRetried) {
    sync_failure = "keys folder busy";
    auto r = world->call("app_lock_reset", {{"confirmation", "RESET"}});
    EXPECT_EQ(r.message(), "could not turn sync off on this device: keys folder busy");
    EXPECT_TRUE(world->flag());
    EXPECT_TRUE(world->state->app_lock.is_locked());
    // What was deleted stays deleted; the account token is deleted only after sync is off.
    const auto items = keyring->items();
    EXPECT_FALSE(items.contains("server::s1"));
    EXPECT_TRUE(items.contains("commercial::access-token"));

    sync_failure.reset();
    auto again = world->call("app_lock_reset", {{"confirmation", "RESET"}});
    ASSERT_TRUE(again.ok) << again.value.dump();
    EXPECT_FALSE(keyring->items().contains("commercial::access-token"));
}

TEST_F(AppLockReset, FirstFailedDeleteEndsTheWipeInSortedOrder) {
    UndeletableKeyring undeletable;
    for (const auto& [ref, value] : keyring->items())
        ASSERT_TRUE(platform::set_secret(ref, value));
    undeletable.refuse_delete("mcp::m1");
    auto r = world->call("app_lock_reset", {{"confirmation", "RESET"}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message().find("the collection refused the change"), std::string::npos)
        << r.message();
    const auto items = undeletable.memory().items();
    // Sorted: what comes before "mcp::m1" is gone, what follows it is kept, and the account
    // token, deleted only at the very end, is kept too.
    for (const auto& ref : wiped) {
        SCOPED_TRACE(ref);
        EXPECT_EQ(items.contains(ref), ref >= "mcp::m1" || ref == "commercial::access-token");
    }
    EXPECT_TRUE(world->flag());
    EXPECT_TRUE(world->state->app_lock.is_locked());
    EXPECT_EQ(recorder.take_calls(), std::vector<std::string>{});  // sync left as it was
}

TEST_F(AppLockCommands, DisableWhoseVerifierCannotBeDeletedKeepsTheLock) {
    UndeletableKeyring undeletable;
    configure();
    undeletable.refuse_delete(kVerifier);
    auto r = world->call("app_lock_disable", {{"passphrase", kPass}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message().find("the collection refused the change"), std::string::npos)
        << r.message();
    EXPECT_TRUE(world->flag());  // cleared first, then put back
    EXPECT_EQ(world->call("app_lock_state").value["configured"], true);
    undeletable.allow_all();
    EXPECT_TRUE(world->call("app_lock_disable", {{"passphrase", kPass}}).ok);
}

TEST_F(AppLockCommands, BiometricCommandsRefuseOnThisPlatform) {
    configure();
    auto status = world->call("app_lock_biometric_status");
    EXPECT_EQ(status.value, json::parse(R"({"available":false,"enabled":false})"));

    auto wrong = world->call("app_lock_biometric_enable", {{"passphrase", "not the passphrase"}});
    EXPECT_EQ(wrong.code(), "app_lock.incorrect");
    auto right = world->call("app_lock_biometric_enable", {{"passphrase", kPass}});
    EXPECT_EQ(right.code(), "app_lock.biometric_unavailable");
    EXPECT_EQ(right.value["retryable"], false);
    EXPECT_EQ(right.message(), "Biometric unlock is not available on this device.");
    EXPECT_EQ(world->audit_count("app_lock.configure", "failed"), 2);
    EXPECT_EQ(world->first_detail("app_lock.configure", "failed"),
              "biometric unlock enabled \u00b7 app_lock.incorrect");

    auto none = world->call("app_lock_unlock_biometric");
    EXPECT_EQ(none.code(), "app_lock.biometric_unavailable");
    EXPECT_EQ(none.message(), "Biometric unlock is not turned on. Unlock with your passphrase.");
    auto audit = last_audit();
    EXPECT_EQ(audit.action, "app_lock.unlock");
    EXPECT_EQ(audit.detail, "biometric unavailable \u00b7 app_lock.biometric_unavailable");

    // A record made for this verifier cannot be used either, and is dropped.
    const auto verifier = keyring->items().at(kVerifier);
    ASSERT_TRUE(
        platform::set_secret(kBiometric, json{{"challenge", "AAAA"},
                                              {"token_sha256", "t"},
                                              {"verifier_sha256", lock::sha256_b64(verifier)}}
                                             .dump()));
    world->call("app_lock_engage");
    auto stale = world->call("app_lock_unlock_biometric");  // allow-listed while locked
    EXPECT_EQ(stale.message(),
              "Biometric unlock is no longer valid on this device. Unlock with your passphrase, "
              "then turn it on again.");
    EXPECT_FALSE(keyring->items().contains(kBiometric));
    EXPECT_TRUE(world->state->app_lock.is_locked());

    ASSERT_TRUE(world->call("app_lock_unlock", {{"passphrase", kPass}}).ok);
    ASSERT_TRUE(platform::set_secret(kBiometric, "{}"));
    auto disabled = world->call("app_lock_biometric_disable");
    EXPECT_EQ(disabled.value, json::parse(R"({"available":false,"enabled":false})"));
    EXPECT_FALSE(keyring->items().contains(kBiometric));
    // Turning it off succeeds: a second configuration event that went well.
    EXPECT_EQ(world->audit_count("app_lock.configure", "ok"), 2);
}

TEST(AppLockErrors, EveryKindHasItsCodeAndRetryFlag) {
    struct Case {
        lock::LockErrorKind kind;
        const char* code;
        bool retryable;
        const char* detail;
        bool denied;
    };
    const Case cases[] = {
        {lock::LockErrorKind::StillVerifying, "app_lock.verifying", true, "still verifying", true},
        {lock::LockErrorKind::Throttled, "app_lock.throttled", true, "throttled", true},
        {lock::LockErrorKind::IncorrectPassphrase, "app_lock.incorrect", true,
         "incorrect passphrase", false},
        {lock::LockErrorKind::KeyringUnavailable, "app_lock.keyring_unavailable", true,
         "keyring unavailable", false},
        {lock::LockErrorKind::VerifierMissing, "app_lock.verifier_missing", false,
         "verifier missing", false},
        {lock::LockErrorKind::BiometricUnavailable, "app_lock.biometric_unavailable", false,
         "biometric unavailable", false},
        {lock::LockErrorKind::BiometricFailed, "app_lock.biometric_failed", true,
         "biometric not verified", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const lock::AppLockError error(lock::LockError::boxed(c.kind, "text"));
        auto mapped = commands::app_lock::lock_err(error);
        EXPECT_EQ(mapped.code(), c.code);
        EXPECT_EQ(mapped.retryable(), c.retryable);
        EXPECT_EQ(mapped.message(), "text");
        EXPECT_TRUE(mapped.context().empty());
        auto event = commands::app_lock::lock_event(audit_log::AuditAction::kAppLockUnlock, &error);
        EXPECT_EQ(event.detail, c.detail);
        EXPECT_EQ(event.fixed_outcome == audit_log::AuditOutcome::denied, c.denied);
    }
    auto throttled = commands::app_lock::lock_err(lock::LockError::throttled(7));
    EXPECT_EQ(throttled.context(), (DomainError::Context{{"retry_secs", "7"}}));

    const lock::AppLockError plain(Error("outer").context("wrapped"));
    auto remote = commands::app_lock::lock_err(plain);
    EXPECT_EQ(remote.code(), "remote.operation_failed");
    EXPECT_TRUE(remote.retryable());
    EXPECT_FALSE(commands::app_lock::lock_event(audit_log::AuditAction::kAppLockUnlock, &plain)
                     .detail.has_value());
    EXPECT_FALSE(commands::app_lock::lock_err(nullptr).has_value());
}

}  // namespace
}  // namespace klv::test
