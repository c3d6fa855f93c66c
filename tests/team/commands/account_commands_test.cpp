// The Linux accounts grants use: the listing of a server's accounts with a runner that answers
// what the test sets, then for real through SshRunner on a namespace server with accounts of
// every kind; and the grant account map from this device's inventory vault. A real database file;
// no sign-in, as neither command needs one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_world.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/route.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "team/access/runner.hpp"
#include "team/commands/access.hpp"
#include "team/commands/account_commands.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using server_access::ServerAccount;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
constexpr const char* kInventory = "e0000000-0000-4000-8000-000000000005";

// Answers every run with the output set and counts the runs.
struct SetRunner final : team_access::ScriptRunner {
    models::CommandOutput output{"", "", 0, true};
    std::optional<std::string> refuse;
    mutable int runs = 0;
    Result<models::CommandOutput> run(const models::Server&,
                                      std::string_view script) const override {
        ++runs;
        EXPECT_NE(script.find("set -- 'accounts'"), std::string_view::npos) << script.substr(0, 80);
        if (refuse) return fail(*refuse);
        return output;
    }
};

class ServerAccounts : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        dispatch::CommandTable table;
        team_commands::register_commands(table);
        serve(std::move(table));
        web1_ = add_server("web-1", "web-1.internal", 22);
    }
    std::string add_server(const std::string& name, const std::string& host, std::uint16_t port,
                           const std::string& user = "admin", const std::string& key = "") {
        models::ServerInput in;
        in.name = name;
        in.host = host;
        in.port = port;
        in.username = user;
        in.protocols = {"ssh"};
        in.auth_type = key.empty() ? "agent" : "key";
        if (!key.empty()) in.private_key_path = key;
        auto db = state->db.lock();
        auto id = database::upsert_server(*db, in);
        EXPECT_TRUE(id) << id.error().display();
        return id.value_or("");
    }
    std::expected<std::vector<ServerAccount>, DomainError> list(const std::string& server) {
        return commands::access::access_server_accounts(*state, server, runner_);
    }

    SetRunner runner_;
    std::string web1_;
};

TEST_F(ServerAccounts, TheReportIsReadAgainByTheSameRules) {
    struct Case {
        const char* name;
        std::string out;
        std::vector<ServerAccount> accounts;
    };
    std::string many;
    for (int i = 0; i < 600; ++i)
        many += fmt::format("KLV_OK account=u{} uid={}\n", i, 2000 + i);
    const std::vector<Case> cases = {
        {"root and ordinary accounts only",
         "KLV_OK account=root uid=0\nKLV_OK account=sys uid=999\nKLV_OK account=dev uid=1000\n"
         "KLV_OK account=nobody uid=65534\nKLV_OK account=daemon uid=1\n",
         {{"root", 0}, {"dev", 1000}}},
        {"names and numbers that do not read",
         "KLV_OK account=Admin uid=1001\nKLV_OK account=ann uid=+1001\n"
         "KLV_OK account=big uid=4294967296\nKLV_OK account=max uid=4294967295\n"
         "KLV_OK account=sign uid=+\nKLV_OK account=twice uid=++1001\nKLV_OK account=neg "
         "uid=-1001\nKLV_OK account=hex uid=0x3e9\nKLV_OK account=empty uid=\n"
         "KLV_OK uid=1002\nKLV_OK account=nouid\nKLV_WARN getent_missing\n",
         {{"ann", 1001}, {"max", 4294967295u}}},
        {"duplicates stay",
         "KLV_OK account=dev uid=1000\nKLV_OK account=dev uid=1000\n",
         {{"dev", 1000}, {"dev", 1000}}},
    };
    for (const auto& c : cases) {
        runner_.output = {c.out, "", 0, true};
        auto got = list(web1_);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        EXPECT_EQ(*got, c.accounts) << c.name;
    }
    runner_.output = {many, "", 0, true};
    auto capped = list(web1_);
    ASSERT_TRUE(capped);
    ASSERT_EQ(capped->size(), 500u);
    EXPECT_EQ(capped->back(), (ServerAccount{"u499", 2499}));
    EXPECT_EQ(records::write(capped->front()), R"({"name":"u0","uid":2000})");
}

TEST_F(ServerAccounts, RefusalsComeBeforeTheServerIsContactedAndFailuresCarryTheirCode) {
    const auto bastion = add_server("bastion", "bastion.internal", 22);
    const auto behind = add_server("db-1", "db-1.internal", 22);
    const auto granted = add_server("app-1", "app-1.internal", 22);
    {
        auto db = state->db.lock();
        ASSERT_TRUE(route::store(*db, behind, {bastion}, false));
        ASSERT_TRUE(
            db->exec(fmt::format("UPDATE servers SET org_id = '{}', org_grant_id = "
                                 "'7e7e7e7e-1111-4222-8333-444444444444' WHERE id = '{}'",
                                 kAcme, granted)));
    }
    struct Refusal {
        const char* name;
        std::string server;
        const char* code;
        const char* message;
    };
    const Refusal refusals[] = {
        {"granted", granted, "validation.invalid_value", "Use one of your own servers."},
        {"jump host", behind, "validation.invalid_value",
         "Servers reached through a jump host cannot be shared yet."},
        {"unknown", "no-such-server", "internal.unexpected",
         "An unexpected internal error occurred."},
    };
    for (const auto& r : refusals) {
        auto got = list(r.server);
        ASSERT_FALSE(got) << r.name;
        EXPECT_EQ(got.error().code(), r.code) << r.name;
        EXPECT_EQ(got.error().message(), r.message) << r.name;
    }
    EXPECT_EQ(runner_.runs, 0);

    runner_.output = {"hello\n", "", 0, true};
    auto odd = list(web1_);
    ASSERT_FALSE(odd);
    EXPECT_EQ(odd.error().code(), "remote.operation_failed");
    EXPECT_EQ(odd.error().message(), "Listing accounts failed (unexpected_output).");
    EXPECT_EQ(odd.error().context().at("code"), "unexpected_output");

    runner_.output = {"KLV_ERR sudo_unavailable secret detail\n", "", 3, false};
    auto refused = list(web1_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Listing accounts failed (sudo_unavailable).");

    runner_.refuse = "the ssh program could not be started";
    auto unrun = list(web1_);
    ASSERT_FALSE(unrun);
    EXPECT_EQ(unrun.error().code(), "remote.operation_failed");
    EXPECT_EQ(unrun.error().message(), "the ssh program could not be started");
}

TEST_F(ServerAccounts, GrantAccountsComeFromTheInventoryVaultHere) {
    auto none = call("access_grant_accounts", {{"orgId", kAcme}});
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(none.text, "{}");
    auto bad = call("access_grant_accounts", {{"orgId", "acme"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.message(), "org_id must be a UUID");

    const std::string grant = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
    const std::string other = "4f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
    {
        auto db = state->db.lock();
        team_store::TeamVault v;
        v.vault_id = kInventory;
        v.org_id = kAcme;
        v.purpose = "inventory";
        v.role = "writer";
        v.key_epoch = 1;
        ASSERT_TRUE(team_store::upsert_vault(*db, v));
        const auto put = [&](const char* id, const std::string& g, const char* user) {
            ASSERT_TRUE(
                team_sync::write_item(*db, kInventory, id,
                                      team_items::TeamItem::live(team_items::AccessGrantData{
                                          g, "5a5a5a5a-1111-4222-8333-444444444444", user,
                                          server_access::AccountMode::existing,
                                          server_access::LinuxLevel::user, false})));
        };
        put("aaaaaaaa-0000-4000-8000-000000000000", grant, "first");
        put("bbbbbbbb-0000-4000-8000-000000000000", grant, "deploy");
        put("cccccccc-0000-4000-8000-000000000000", other, "klv-bea");
        team_items::OrgServerData server;
        server.name = "web-1";
        ASSERT_TRUE(team_sync::write_item(*db, kInventory, "dddddddd-0000-4000-8000-000000000000",
                                          team_items::TeamItem::live(server)));
    }
    auto map = call("access_grant_accounts", {{"orgId", std::string(kAcme)}});
    ASSERT_TRUE(map.ok) << map.text;
    EXPECT_EQ(map.value, (json{{grant, "deploy"}, {other, "klv-bea"}}));
}

// Once for real: the script on a namespace server that holds root, a uid-1000 account, a system
// account and nobody; then the same server unreachable and with a new host key.
TEST_F(ServerAccounts, OnARealServer) {
    if (auto why = Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    SshdOptions options;
    options.private_system = true;
    options.namespace_setup =
        "{ getent passwd 1000 >/dev/null || useradd -u 1000 klvthousand; } && "
        "{ getent passwd 999 >/dev/null || useradd -r -u 999 klvsystem; }";
    Sshd sshd(options);
    host_identity::testing::forget_path();
    ASSERT_TRUE(host_identity::init(db_dir.path() / "known_hosts"));
    write_file(
        db_dir.path() / "known_hosts",
        "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + read_file(sshd.dir() / "hostkey.pub"),
        0600);
    const auto server =
        add_server("ns-1", sshd.host(), sshd.port(), sshd.user(), sshd.user_key().string());
    const team_access::SshRunner runner;
    auto listed = commands::access::access_server_accounts(*state, server, runner);
    ASSERT_TRUE(listed) << listed.error().message();
    bool root = false, thousand = false;
    for (const auto& a : *listed) {
        root = root || (a.name == "root" && a.uid == 0);
        thousand = thousand || a.uid == 1000;
        EXPECT_TRUE(a.name == "root" || (a.uid >= 1000 && a.uid != 65534)) << a.name;
        EXPECT_NE(a.uid, 999u) << a.name;
        EXPECT_NE(a.name, "nobody");
    }
    EXPECT_TRUE(root);
    EXPECT_TRUE(thousand);

    sshd.restart_with_new_host_key();
    auto changed = commands::access::access_server_accounts(*state, server, runner);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().context().at("code"), "host_key_untrusted");

    // Nothing listens on a port that was just free.
    const auto closed =
        add_server("gone", "127.0.0.1", free_port(), sshd.user(), sshd.user_key().string());
    auto unreachable = commands::access::access_server_accounts(*state, closed, runner);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().message(), "Listing accounts failed (connection_failed).");
    EXPECT_EQ(unreachable.error().context().at("code"), "connection_failed");
    host_identity::testing::forget_path();
}

}  // namespace
}  // namespace klv::test
