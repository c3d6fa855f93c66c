// The app lock's configured flag in a real database, and the JSON forms of its reports.

#include "store/settings/app_lock_flag.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/settings/app_lock_json.hpp"
#include "store/settings/settings_fixture.hpp"

namespace klv::app_lock {
namespace {

class AppLockFlagTest : public test::SettingsDbTest {};

TEST_F(AppLockFlagTest, StoreAndLoadTheFlag) {
    auto flag = load_configured_flag(db_);
    ASSERT_TRUE(flag) << flag.error().display();
    EXPECT_FALSE(*flag);

    ASSERT_TRUE(store_configured_flag(db_, true));
    ASSERT_TRUE(store_configured_flag(db_, true));  // a second write replaces the row
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_lock_meta"), 1);
    EXPECT_EQ(text("SELECT value FROM app_lock_meta WHERE key = 'configured'"), "1");
    EXPECT_TRUE(load_configured_flag(db_).value());

    ASSERT_TRUE(store_configured_flag(db_, false));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM app_lock_meta"), 0);
    EXPECT_FALSE(load_configured_flag(db_).value());
    ASSERT_TRUE(store_configured_flag(db_, false));  // nothing to delete is fine
}

TEST_F(AppLockFlagTest, OnlyTheExactValueOneCounts) {
    for (const char* value : {"0", "true", "1 ", " 1", "01", ""}) {
        exec(fmt::format(
            "INSERT OR REPLACE INTO app_lock_meta (key, value) VALUES ('configured', '{}')",
            value));
        EXPECT_FALSE(load_configured_flag(db_).value()) << "'" << value << "'";
    }
    // Other keys are not the flag.
    exec("DELETE FROM app_lock_meta");
    exec("INSERT INTO app_lock_meta (key, value) VALUES ('Configured', '1')");
    EXPECT_FALSE(load_configured_flag(db_).value());
}

TEST_F(AppLockFlagTest, MissingTableIsCreatedAgain) {
    exec("DROP TABLE app_lock_meta");
    EXPECT_FALSE(load_configured_flag(db_).value());
    exec("DROP TABLE app_lock_meta");
    ASSERT_TRUE(store_configured_flag(db_, true));
    EXPECT_TRUE(load_configured_flag(db_).value());
}

TEST_F(AppLockFlagTest, DatabaseFailureIsReturned) {
    // A table of that name with other columns cannot hold the flag.
    exec("DROP TABLE app_lock_meta");
    exec("CREATE TABLE app_lock_meta (name TEXT)");
    auto loaded = load_configured_flag(db_);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("sqlite"), nullptr);
    auto stored = store_configured_flag(db_, true);
    ASSERT_FALSE(stored);
    EXPECT_NE(stored.error().find("sqlite"), nullptr);
}

TEST(AppLockJson, StateRecoveryAndBiometricStatusForms) {
    struct Case {
        AppLockState state;
        const char* json;
    };
    const Case cases[] = {
        {{false, false, std::nullopt, std::nullopt},
         R"({"configured":false,"locked":false,"idle_lock_in_secs":null,"recovery":null})"},
        {{true, false, 840, std::nullopt},
         R"({"configured":true,"locked":false,"idle_lock_in_secs":840,"recovery":null})"},
        {{true, true, std::nullopt,
          LockRecovery{RecoveryKind::StillVerifying, std::string(kStillVerifyingMessage), false}},
         R"({"configured":true,"locked":true,"idle_lock_in_secs":null,"recovery":{"kind":"still_verifying","message":"Kelvantrim is still checking the OS keyring for an app lock. Try again in a moment.","reset_allowed":false}})"},
        {{true, true, std::nullopt, LockRecovery{RecoveryKind::VerifierMissing, "gone", true}},
         R"({"configured":true,"locked":true,"idle_lock_in_secs":null,"recovery":{"kind":"verifier_missing","message":"gone","reset_allowed":true}})"},
        {{true, true, std::nullopt,
          LockRecovery{RecoveryKind::KeyringUnavailable, "no \"bus\"", false}},
         R"({"configured":true,"locked":true,"idle_lock_in_secs":null,"recovery":{"kind":"keyring_unavailable","message":"no \"bus\"","reset_allowed":false}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(records::write(c.state), c.json);
        auto back = records::read<AppLockState>(std::string_view(c.json));
        ASSERT_TRUE(back) << back.error().display();
        EXPECT_EQ(records::write(*back), c.json);
    }
    EXPECT_EQ(records::write(BiometricStatus{false, true}),
              R"({"available":false,"enabled":true})");
    EXPECT_EQ(records::write(BiometricStatus{}), R"({"available":false,"enabled":false})");
}

}  // namespace
}  // namespace klv::app_lock
