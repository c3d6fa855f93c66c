// Every inspection command is refused while the workspace is locked, before its body runs; and a
// known secret that a failing remote command prints is masked in the failure's message.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/dispatch/dispatch_fixture.hpp"
#include "inventory/host_identity/target.hpp"
#include "operations/hosts/remote_permissions.hpp"
#include "operations/hosts/remote_world.hpp"
#include "ssh/remote_run.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class LockedInspection : public RemoteWorld {};

TEST_F(LockedInspection, EveryCommandGetsAppLocked) {
    start_server("s1");
    set_locked(*state, true);
    const std::vector<std::pair<std::string, json>> calls = {
        {"process_list", {{"serverId", "s1"}}},
        {"process_signal",
         {{"serverId", "s1"},
          {"pid", 2},
          {"startedAt", 5},
          {"signal", "TERM"},
          {"productionConfirmed", true}}},
        {"services_inventory", {{"serverId", "s1"}}},
        {"service_action", {{"serverId", "s1"}, {"unit", "a.service"}, {"action", "stop"}}},
        {"network_inspect", {{"serverId", "s1"}}},
        {"disk_usage",
         {{"serverId", "s1"}, {"path", "/"}, {"runId", "r"}, {"largestFiles", false}}},
        {"disk_usage_cancel", {{"runId", "r"}}},
        {"vpn_profile_status", {{"profile", "wg0"}}},
        {"vpn_profile_up", {{"profile", "wg0"}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        auto gated = call(name, args);
        ASSERT_FALSE(gated.ok);
        EXPECT_EQ(gated.code(), "app.locked");
        // The bodies check it themselves too.
        auto direct = call(name, args, /*direct=*/true);
        ASSERT_FALSE(direct.ok);
        EXPECT_EQ(direct.code(), "app.locked");
    }
    EXPECT_TRUE(audit_rows(*state).empty());
}

// A saved server whose settings are refused as unsafe: every inspection answers with the
// refusal as a validation error and its text (what is wrong and what to do), never as an
// internal failure, whether the refusal comes from loading the profile or from building ssh.
TEST_F(LockedInspection, ARefusedSavedServerIsAValidationErrorWithItsText) {
    start_server("s1");
    struct Case {
        const char* host;
        std::string message;
    };
    const Case cases[] = {
        {"-oProxyCommand=evil",
         "stored server profile 's1' is unsafe: host must not start with '-'; edit or delete it"},
        {"bad!host", std::string(host_identity::kInvalidHostMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        {
            auto db = state->db.lock();
            auto st = db->prepare("UPDATE servers SET host = ?1 WHERE id = 's1'");
            ASSERT_TRUE(st);
            ASSERT_TRUE(st->bind(1, std::string(c.host)));
            ASSERT_TRUE(st->run());
        }
        for (const char* name : {"process_list", "network_inspect", "services_inventory"}) {
            SCOPED_TRACE(name);
            auto refused = call(name, {{"serverId", "s1"}});
            ASSERT_FALSE(refused.ok);
            EXPECT_EQ(refused.code(), "validation.invalid_value") << refused.text;
            EXPECT_EQ(refused.field(), "serverId");
            EXPECT_EQ(refused.message(), c.message);
        }
    }
}

TEST_F(LockedInspection, AKnownSecretPrintedByAFailingRemoteCommandIsMasked) {
    Sshd& sshd = start_server("s1");
    const std::string secret = "Sup3r-s3cret-passw0rd";
    redaction::register_secret(secret);
    models::Server server;
    server.id = "s1";
    server.host = "127.0.0.1";
    server.port = sshd.port();
    server.username = sshd.user();
    server.private_key_path = sshd.user_key().string();
    // The runner already masks its output; the check here is that the message keeps it masked
    // and holds the command's own words.
    auto ran = ssh_manager::run_script_via(
        server, "printf 'chmod: cannot access /x: %s\\n' '" + secret + "' >&2; exit 1");
    ASSERT_TRUE(ran) << ran.error().display();
    const auto error = remote_permissions::failure(*ran, "cannot change /x");
    EXPECT_EQ(error.message().find(secret), std::string::npos) << error.message();
    EXPECT_TRUE(error.message().starts_with("cannot change /x: chmod: cannot access /x: "))
        << error.message();
}

}  // namespace
}  // namespace klv::test
