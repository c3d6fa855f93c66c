// The secret-manager settings commands through the real dispatcher and lock gate, over a real
// AppState on a SQLite file, with the values stored in a real Secret Service (gnome-keyring on a
// private bus) and read back from outside with secret-tool.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "base/app_info.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/external_secrets.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
namespace es = klv::external_secrets;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

std::string status_text(const json& address, bool installed, bool session) {
    const std::string flag = installed ? "true" : "false";
    return R"({"vault":{"configured":)" + std::string(address.is_null() ? "false" : "true") +
           R"(,"address":)" + address.dump() + R"(},"bitwarden":{"installed":)" + flag +
           R"(,"session_stored":)" + (session ? "true" : "false") +
           R"(},"onepassword":{"installed":)" + flag + "}}";
}

class SecretManagerCommands : public DispatchTest {
  protected:
    void SetUp() override {
        redaction::testing::reset();
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        commands::secret_managers::register_commands(table);
        serve(std::move(table));
        // Neither program is installed unless a test puts one on PATH.
        env.set("PATH", bin.path().string());
        for (auto reference : {es::kVaultSettingsReference, es::kBitwardenSessionReference})
            peer().secret_tool({"clear", "service", std::string(app_info::kLegacyAppId), "username",
                                std::string(reference)});
    }
    void TearDown() override { redaction::testing::reset(); }

    static SecretServicePeer& peer() { return SecretServiceEnvironment::peer(); }

    // The stored value as another program sees it.
    static std::optional<std::string> stored(std::string_view reference) {
        auto r = peer().secret_tool({"lookup", "service", std::string(app_info::kLegacyAppId),
                                     "username", std::string(reference), "target", "default"});
        if (r.exit_code != 0) return std::nullopt;
        return r.out;
    }

    TempDir bin;
    ScopedEnv env;
};

TEST_F(SecretManagerCommands, VaultSettingsRoundTripThroughTheKeyring) {
    const std::string token = "hvs.CAESIJ-round-trip-token";
    EXPECT_EQ(call("secret_managers_status").text, status_text(nullptr, false, false));

    auto saved =
        call("secret_manager_vault_save",
             {{"address", "http://127.0.0.1:8200/"}, {"token", token}, {"namespace", "team-a"}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, status_text("http://127.0.0.1:8200", false, false));
    EXPECT_EQ(
        stored(es::kVaultSettingsReference),
        R"({"address":"http://127.0.0.1:8200","token":")" + token + R"(","namespace":"team-a"})");
    auto config = es::vault_config();
    ASSERT_TRUE(config && *config) << (config ? "none" : config.error().display());
    EXPECT_EQ(**config, (es::VaultSettings{"http://127.0.0.1:8200", token, "team-a"}));
    EXPECT_EQ(redaction::redact(token), redaction::kMask);

    // Saved again without a namespace, the old one goes.
    ASSERT_TRUE(call("secret_manager_vault_save",
                     {{"address", "https://vault.example:8200"}, {"token", token}})
                    .ok);
    EXPECT_EQ(stored(es::kVaultSettingsReference),
              R"({"address":"https://vault.example:8200","token":")" + token + R"("})");
    const auto shown = call("secret_managers_status");
    EXPECT_EQ(shown.text, status_text("https://vault.example:8200", false, false));
    EXPECT_EQ(shown.text.find("hvs."), std::string::npos);

    auto cleared = call("secret_manager_clear", {{"manager", "vault"}});
    EXPECT_EQ(cleared.text, status_text(nullptr, false, false));
    EXPECT_FALSE(stored(es::kVaultSettingsReference));

    EXPECT_EQ(audit_rows(*state), (std::vector<AuditRow>{{"credential.save", "ok", {}, 2},
                                                         {"credential.delete", "ok", {}, 1}}));
}

TEST_F(SecretManagerCommands, SettingsThatCannotBeUsedSafelyAreRefused) {
    struct Case {
        json args;
        std::string field;
        std::string message;
    };
    const std::string address_message(es::kVaultAddressMessage);
    const std::string token_message(es::kVaultTokenMessage);
    const std::string ns_message(es::kVaultNamespaceMessage);
    const std::vector<Case> cases = {
        {{{"address", "http://vault.example:8200"}, {"token", "t"}}, "address", address_message},
        {{{"address", "http://10.0.0.5"}, {"token", "t"}}, "address", address_message},
        {{{"address", "https://ops@vault.example"}, {"token", "t"}}, "address", address_message},
        {{{"address", "https://vault.example?x=1"}, {"token", "t"}}, "address", address_message},
        {{{"address", "https://vault.example#top"}, {"token", "t"}}, "address", address_message},
        {{{"address", "vault.example"}, {"token", "t"}}, "address", address_message},
        {{{"address", "https://vault.example"}, {"token", ""}}, "token", token_message},
        {{{"address", "https://vault.example"}, {"token", "a\nX-Other: b"}},
         "token",
         token_message},
        {{{"address", "https://vault.example"}, {"token", std::string(4097, 't')}},
         "token",
         token_message},
        {{{"address", "https://vault.example"}, {"token", "t"}, {"namespace", "a\rb"}},
         "namespace",
         ns_message},
        {{{"address", "https://vault.example"},
          {"token", "t"},
          {"namespace", std::string(257, 'n')}},
         "namespace",
         ns_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto r = call("secret_manager_vault_save", c.args);
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value["context"]["field"], c.field);
        EXPECT_EQ(r.value["message"], c.message);
    }
    EXPECT_FALSE(stored(es::kVaultSettingsReference));
    // The limits themselves pass.
    ASSERT_TRUE(call("secret_manager_vault_save", {{"address", "https://vault.example"},
                                                   {"token", std::string(4096, 't')},
                                                   {"namespace", std::string(256, 'n')}})
                    .ok);
}

TEST_F(SecretManagerCommands, BitwardenSessionIsStoredButNeverShown) {
    const std::string session = "bw-session-Zm9vYmFyYmF6cXV4";
    for (const std::string bad : {"", "two\nlines"}) {
        auto r = call("secret_manager_bitwarden_save", {{"session", bad}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.value["context"]["field"], "session");
        EXPECT_EQ(r.value["message"], es::kBitwardenSessionMessage);
    }
    auto saved = call("secret_manager_bitwarden_save", {{"session", session}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, status_text(nullptr, false, true));
    EXPECT_EQ(stored(es::kBitwardenSessionReference), session);
    EXPECT_EQ(redaction::redact(session), redaction::kMask);

    auto unknown = call("secret_manager_clear", {{"manager", "1password"}});
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value["context"]["field"], "manager");
    EXPECT_EQ(unknown.value["message"], "the secret manager must be vault or bitwarden");
    EXPECT_EQ(stored(es::kBitwardenSessionReference), session);

    EXPECT_EQ(call("secret_manager_clear", {{"manager", "bitwarden"}}).text,
              status_text(nullptr, false, false));
    EXPECT_FALSE(stored(es::kBitwardenSessionReference));
}

TEST_F(SecretManagerCommands, InstalledMeansFoundOnPath) {
    write_recording_program(bin.path(), "op", bin / "record");
    write_recording_program(bin.path(), "bw", bin / "record");
    EXPECT_EQ(call("secret_managers_status").text, status_text(nullptr, true, false));
    // Finding them runs neither.
    EXPECT_FALSE(std::filesystem::exists(bin / "record"));
}

TEST_F(SecretManagerCommands, LockedWorkspaceRefusesEveryCommand) {
    ASSERT_TRUE(call("secret_manager_bitwarden_save", {{"session", "kept-session"}}).ok);
    set_locked(*state, true);
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"secret_managers_status", json::object()},
             {"secret_manager_vault_save", {{"address", "https://vault.example"}, {"token", "t"}}},
             {"secret_manager_bitwarden_save", {{"session", "s"}}},
             {"secret_manager_clear", {{"manager", "bitwarden"}}}}) {
        auto r = call(name, args);
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value["code"], "app.locked") << name;
    }
    EXPECT_FALSE(stored(es::kVaultSettingsReference));
    EXPECT_EQ(stored(es::kBitwardenSessionReference), "kept-session");
}

}  // namespace
}  // namespace klv::test
