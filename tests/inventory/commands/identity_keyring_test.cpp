// An identity's password against a real Secret Service (gnome-keyring on a private bus): saved by
// the command, read by the resolver for a server that newly takes the identity, and removed with
// the identity, as secret-tool sees it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/identity_resolve.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/secret_service_peer.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {
using nlohmann::json;

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(
    new SecretServiceEnvironment(SecretServicePeer::Mode::Keyring));

std::string lookup(const std::string& reference) {
    auto found = SecretServiceEnvironment::peer().secret_tool(
        {"lookup", "service", "com.kelvantrim.desktop", "username", reference});
    return found.out;
}

TEST(IdentitySecretService, SaveResolveAndDelete) {
    TempDir home, db_dir;
    ScopedEnv env;
    env.set("HOME", home.path().string());
    auto state = open_app_state(db_dir);
    ASSERT_TRUE(state);
    set_locked(*state, false);
    dispatch::StateRegistry registry;
    registry.manage(state);
    audit_into(state);
    dispatch::Runtime runtime{2};
    dispatch::CommandTable table;
    inventory_commands::register_commands(table);
    auto gate = dispatch::locked_gate(
        std::make_shared<dispatch::Dispatcher>(std::move(table), registry, &runtime));
    auto call = [&](const std::string& name, json args) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent)));
        auto outcome = sent.wait(std::chrono::seconds(30));
        EXPECT_TRUE(outcome && outcome->ok) << name << ": " << (outcome ? outcome->json : "");
        return outcome ? json::parse(outcome->json) : json();
    };

    auto saved = call("identity_save", {{"input",
                                         {{"name", "deploy"},
                                          {"username", "deployer"},
                                          {"auth_type", "password"},
                                          {"secret", "Real-Keyring-Pw-1"}}}});
    const std::string id = saved["identity"]["id"];
    EXPECT_EQ(lookup("identity::" + id), "Real-Keyring-Pw-1");

    models::ServerInput in;
    in.name = "web";
    in.host = "web.example";
    in.port = 22;
    in.username = "ops";
    in.protocols = {"ssh"};
    in.auth_type = "key";
    auto links =
        commands::identities::resolve(state->db, sync_secrets::OsSecrets(), in, {id, {}}, false);
    ASSERT_TRUE(links) << links.error().message();
    EXPECT_EQ(in.secret, "Real-Keyring-Pw-1");
    EXPECT_EQ(in.username, "deployer");

    call("identity_delete", {{"id", id}});
    EXPECT_EQ(lookup("identity::" + id), "");
    auto gone = vault::platform::get_secret("identity::" + id);
    ASSERT_TRUE(gone) << gone.error().display();
    EXPECT_EQ(*gone, std::nullopt);
    (void)audit_rows(*state);
}

}  // namespace
}  // namespace klv::test
