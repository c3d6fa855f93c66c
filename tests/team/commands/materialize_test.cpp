// The member's side of granted access on a real database file: the access copies an
// administrator's device keeps, the inventory listing, and granted servers turned into local rows
// with the organisation's host keys trusted once.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/store.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/redaction/redaction.hpp"
#include "support/audit_trail.hpp"
#include "team/access/inventory.hpp"
#include "team/access/materialize.hpp"
#include "team/access/writes.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/team_store.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team_rows.hpp"

namespace klv {
namespace {

using team_items::AccessGrantData;
using team_items::MemberKeyData;
using team_items::OrgServerData;
using team_items::TeamItem;
using team_items::TeamItemKind;

constexpr const char* kMember = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kOther = "b0000000-0000-4000-8000-000000000009";
constexpr const char* kAcme = "c0000000-0000-4000-8000-000000000003";
constexpr const char* kBeta = "d0000000-0000-4000-8000-000000000004";
constexpr const char* kInventory = "e0000000-0000-4000-8000-000000000005";
constexpr const char* kAccess = "f0000000-0000-4000-8000-000000000006";
constexpr const char* kOtherAccess = "f0000000-0000-4000-8000-000000000007";
constexpr const char* kReaderAccess = "f0000000-0000-4000-8000-000000000008";
constexpr const char* kRef = "5a5a5a5a-1111-4222-8333-444444444444";
constexpr const char* kGrant = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kGrant2 = "4f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kGrant3 = "5f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kOtherRef = "6a5a5a5a-1111-4222-8333-444444444444";
constexpr const char* kKeyItem = "11111111-0000-4000-8000-000000000000";
constexpr const char* kHostKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM";

OrgServerData web(std::string host = "web-1.internal") {
    OrgServerData s;
    s.name = "web-1";
    s.host = std::move(host);
    s.port = 2222;
    s.username = "inventory-user";
    s.protocols = {"ssh", "sftp"};
    s.tags = {"prod"};
    s.group_name = "Frontends";
    s.environment = "production";
    s.host_keys = {kHostKey};
    return s;
}

AccessGrantData grant(const std::string& id, std::string user = "klv-alice") {
    return {id,
            kRef,
            std::move(user),
            server_access::AccountMode::created,
            server_access::LinuxLevel::user,
            false};
}

// The account service's record of a grant.
server_access::GrantView held(const std::string& id, const std::string& user,
                              std::string server_ref = kRef, std::string status = "active") {
    server_access::GrantView g;
    g.id = id;
    g.user_id = user;
    g.server_ref = std::move(server_ref);
    g.status = std::move(status);
    return g;
}

class GrantedServers : public ::testing::Test {
  protected:
    template <class F>
    auto with_db(F&& f) {
        auto lock = state_->db.lock();
        return f(*lock);
    }
    void SetUp() override {
        state_ = test::open_app_state(dir_);
        test::audit_into(state_);
        host_identity::testing::forget_path();
        ASSERT_TRUE(host_identity::init(dir_.path() / "known_hosts"));
        with_db([&](sqlite::Connection& c) {
            ASSERT_NO_FATAL_FAILURE(
                test::add_vault(c, kInventory, kAcme, "inventory", std::nullopt));
            ASSERT_NO_FATAL_FAILURE(test::add_vault(c, kAccess, kAcme, "access", kMember));
            ASSERT_NO_FATAL_FAILURE(test::add_vault(c, kOtherAccess, kAcme, "access", kOther));
            ASSERT_NO_FATAL_FAILURE(
                test::add_vault(c, kReaderAccess, kBeta, "access", kMember, "reader"));
        });
    }
    void TearDown() override { host_identity::testing::forget_path(); }
    void write(const char* vault, const std::string& id, const TeamItem& item) {
        with_db([&](sqlite::Connection& c) {
            auto done = team_sync::write_item(c, vault, id, item);
            ASSERT_TRUE(done) << done.error().display();
        });
    }
    // As the pass stores what it pulled: reader vaults too.
    void store(const char* vault, const std::string& id, const TeamItem& item) {
        with_db([&](sqlite::Connection& c) {
            ASSERT_TRUE(team_store::write_local(c, vault, id, team_items::type_name(item.kind),
                                                item.is_tombstone(), item.to_json().value()));
        });
    }
    std::optional<OrgServerData> copy(const char* vault) {
        return with_db([&](sqlite::Connection& c) {
            return team_inventory::live_server(c, vault, kRef).value();
        });
    }
    std::uint64_t reconcile(const std::vector<server_access::GrantView>& grants = {}) {
        return with_db([&](sqlite::Connection& c) {
            return team_inventory::reconcile_access_copies(c, kAcme, grants).value();
        });
    }
    team_access::MaterializeResult materialize(std::map<std::string, std::string> names = {
                                                   {kAcme, "Acme"}}) {
        auto got = with_db(
            [&](sqlite::Connection& c) { return team_access::materialize(c, kMember, names); });
        EXPECT_TRUE(got) << (got ? "" : got.error().display());
        if (!got) return {};
        // As the pass trusts them: once the database is let go.
        team_access::trust_shared_host_keys(got->host_keys);
        return std::move(*got);
    }
    std::optional<models::Server> row(const std::string& id) {
        return with_db([&](sqlite::Connection& c) -> std::optional<models::Server> {
            auto s = database::get_server(c, id);
            if (!s) return std::nullopt;
            return *s;
        });
    }
    // The member's access vault with one granted server.
    void granted(const OrgServerData& server = web()) {
        write(kAccess, kRef, TeamItem::live(server));
        write(kAccess, kGrant, TeamItem::live(grant(kGrant)));
    }

    test::TempDir dir_;
    std::shared_ptr<AppState> state_;
};

TEST_F(GrantedServers, AccessCopiesFollowTheInventory) {
    write(kInventory, kRef, TeamItem::live(web()));
    write(kAccess, kKeyItem, TeamItem::live(MemberKeyData{kHostKey, "SHA256:x"}));
    write(kAccess, kGrant, TeamItem::live(grant(kGrant, "klv-alice")));
    // A second grant of the same server: the first one's user name wins.
    write(kAccess, kGrant2, TeamItem::live(grant(kGrant2, "klv-second")));
    write(kOtherAccess, kGrant3, TeamItem::live(grant(kGrant3, "klv-bob")));
    store(kReaderAccess, kGrant, TeamItem::live(grant(kGrant)));
    for (const auto& [id, user] : {std::pair{kGrant, "klv-alice"}, std::pair{kGrant2, "klv-second"},
                                   std::pair{kGrant3, "klv-bob"}})
        write(kInventory, id, TeamItem::live(grant(id, user)));
    const std::vector grants{held(kGrant, kMember), held(kGrant2, kMember), held(kGrant3, kOther)};

    // Without the service's grants nothing is written.
    EXPECT_EQ(reconcile(), 0u);
    EXPECT_EQ(copy(kAccess), std::nullopt);
    EXPECT_EQ(reconcile(grants), 2u);
    auto want = web();
    want.username = "klv-alice";
    want.group_name.reset();
    want.member_key = kKeyItem;
    EXPECT_EQ(copy(kAccess), want);
    want.username = "klv-bob";
    want.member_key.reset();  // that member published no key
    EXPECT_EQ(copy(kOtherAccess), want);
    EXPECT_EQ(reconcile(grants), 0u);

    // A changed host reaches every vault this device writes; a reader vault is not touched.
    write(kInventory, kRef, TeamItem::live(web("web-1.new")));
    EXPECT_EQ(reconcile(grants), 2u);
    EXPECT_EQ(copy(kAccess)->host, "web-1.new");
    EXPECT_EQ(copy(kOtherAccess)->host, "web-1.new");
    EXPECT_EQ(copy(kReaderAccess), std::nullopt);

    // The entry never reached this device: copies stay. Deleted for real: copies go.
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(c.exec(std::string("DELETE FROM team_vault_items WHERE vault_id = '") +
                           kInventory + "'"));
    });
    EXPECT_EQ(reconcile(), 0u);
    EXPECT_TRUE(copy(kAccess));
    write(kInventory, kRef, TeamItem::tombstone(TeamItemKind::OrgServer));
    EXPECT_EQ(reconcile(), 2u);
    EXPECT_EQ(copy(kAccess), std::nullopt);
    EXPECT_EQ(copy(kOtherAccess), std::nullopt);
}

// A member writes grant items into their own access vault as well: only a grant the service
// holds for that member on that server, sealed by an administrator with the same account and
// level, earns them a copy of the inventory entry.
TEST_F(GrantedServers, OnlyAGrantTheServiceAndTheSealedItemVouchForGetsACopy) {
    auto sudo = [](server_access::GrantView g) {
        g.linux_level = server_access::LinuxLevel::sudo;
        return g;
    };
    struct Case {
        const char* name;
        std::vector<server_access::GrantView> service;
        bool sealed;
        bool copied;
    };
    const std::vector<Case> cases{
        {"the service holds no such grant", {held(kGrant2, kMember)}, true, false},
        {"the service's grant is another member's", {held(kGrant, kOther)}, true, false},
        {"the service's grant names another server",
         {held(kGrant, kMember, kOtherRef)},
         true,
         false},
        {"no administrator sealed the item", {held(kGrant, kMember)}, false, false},
        {"the service asks for a higher level", {sudo(held(kGrant, kMember))}, true, false},
        {"a grant the service and the seal vouch for",
         {held(kGrant, kMember, kRef, "pending")},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(kInventory, kRef, TeamItem::live(web()));
        write(kInventory, kOtherRef, TeamItem::live(web("other.internal")));
        write(kAccess, kGrant, TeamItem::live(grant(kGrant, "klv-forged")));
        if (c.sealed)
            write(kInventory, kGrant, TeamItem::live(grant(kGrant, "klv-alice")));
        else
            write(kInventory, kGrant, TeamItem::tombstone(TeamItemKind::AccessGrant));
        EXPECT_EQ(reconcile(c.service), c.copied ? 1u : 0u);
        auto got = copy(kAccess);
        EXPECT_EQ(got.has_value(), c.copied);
        // The copy takes the administrator's user name, not the one the member wrote.
        if (got) {
            EXPECT_EQ(got->username, "klv-alice");
        }
        with_db([&](sqlite::Connection& conn) {
            EXPECT_EQ(team_inventory::live_server(conn, kAccess, kOtherRef).value(), std::nullopt);
        });
        write(kAccess, kRef, TeamItem::tombstone(TeamItemKind::OrgServer));
    }
}

TEST_F(GrantedServers, ShareableOptionsKeepOnlyWhatTravels) {
    models::SshOptions o;
    o.env_vars = {{"LANG", "C"}};
    o.startup_command = "tmux attach";
    o.keepalive_secs = 30;
    o.compression = true;
    o.legacy_algorithms = true;
    o.proxy = models::SshProxy{models::ProxyKind::socks5, "proxy.local", 1080, std::nullopt};
    o.identity_agent = "/run/user/1000/agent.sock";
    o.certificate_path = "/home/me/.ssh/cert.pub";
    o.forward_agent = true;
    o.mosh = true;
    models::SshOptions want;
    want.env_vars = o.env_vars;
    want.startup_command = o.startup_command;
    want.keepalive_secs = 30;
    want.compression = true;
    want.legacy_algorithms = true;
    EXPECT_EQ(team_inventory::shareable_ssh_options(o), want);
}

TEST_F(GrantedServers, InventoryListing) {
    test::set_locked(*state_, true);
    auto locked = commands::access::access_inventory_list(*state_, kAcme);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().code(), "app.locked");
    test::set_locked(*state_, false);
    // This device does not hold Beta's inventory: an empty list, not an error.
    auto none = commands::access::access_inventory_list(*state_, kBeta);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_TRUE(none->empty());
    write(kInventory, kRef, TeamItem::live(web()));
    write(kInventory, kGrant2, TeamItem::live(web("db-1.internal")));
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(team_store::link_inventory(c, kAcme, kRef, "local-1"));
    });
    auto listed = commands::access::access_inventory_list(*state_, kAcme);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[1],
              (commands::access::InventoryServer{
                  kRef, "web-1", "web-1.internal", 2222, "production", {"prod"}, "local-1"}));
    EXPECT_EQ((*listed)[0].linked_server_id, std::nullopt);
    auto bad = commands::access::access_inventory_list(*state_, "not-a-uuid");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "org_id must be a UUID");
}

TEST_F(GrantedServers, GrantsBecomeManagedRows) {
    with_db([&](sqlite::Connection& c) {
        team_store::OrgMemberKey key{kAcme,    kKeyItem,   "/keys/x/org-acme",
                                     kHostKey, "SHA256:x", std::nullopt};
        ASSERT_TRUE(team_store::save_member_key(c, key));
    });
    auto server = web();
    server.protocols = {"ftp", "telnet"};
    granted(server);
    const auto first = materialize();
    EXPECT_EQ(first.managed, 1u);
    EXPECT_TRUE(first.wrote);
    const auto r = row(kGrant);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->protocols, std::vector<std::string>{"ssh"});
    EXPECT_EQ(r->username, "klv-alice");
    EXPECT_EQ(r->group_name, "Acme");
    EXPECT_EQ(r->auth_type, "key");
    EXPECT_EQ(r->private_key_path, "/keys/x/org-acme");
    const auto by =
        with_db([&](sqlite::Connection& c) { return team_store::managed_by(c, kGrant).value(); });
    ASSERT_TRUE(by);
    EXPECT_EQ(by->grant_id, kGrant);
    EXPECT_EQ(by->org_id, kAcme);

    // A steady pass writes nothing.
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(c.exec(std::string("UPDATE servers SET updated_at = 'then' WHERE id = '") +
                           kGrant + "'"));
    });
    const auto steady = materialize();
    EXPECT_EQ(steady.managed, 1u);
    EXPECT_FALSE(steady.wrote);
    EXPECT_EQ(row(kGrant)->updated_at, "then");

    // Not in the name map: the default group.
    materialize({});
    EXPECT_EQ(row(kGrant)->group_name, "Organization");
}

// The same grant in two of the member's access vaults: every run ends with the row the last vault
// (organisations in id order) makes of it, whatever the row held when the run began.
TEST_F(GrantedServers, AGrantInTwoVaultsEndsAsTheLastVaultMakesItEveryRun) {
    granted();
    store(kReaderAccess, kRef, TeamItem::live(web("web-1.beta")));
    store(kReaderAccess, kGrant, TeamItem::live(grant(kGrant)));
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        EXPECT_EQ(materialize({{kAcme, "Acme"}, {kBeta, "Beta"}}).managed, 2u);
        const auto by = with_db(
            [&](sqlite::Connection& c) { return team_store::managed_by(c, kGrant).value(); });
        ASSERT_TRUE(by);
        EXPECT_EQ(by->org_id, kBeta);
        EXPECT_EQ(row(kGrant)->host, "web-1.beta");
        EXPECT_EQ(row(kGrant)->group_name, "Beta");
    }
}

// A run that fails after a row's profile is written but before it is marked as granted must not
// leave it behind: unmarked, it would be an ordinary server, editable and synced as this user's.
TEST_F(GrantedServers, AFailedRunLeavesNoRowBehind) {
    granted();
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(
            c.exec("CREATE TEMP TRIGGER klv_no_marks BEFORE UPDATE OF org_grant_id ON "
                   "servers BEGIN SELECT RAISE(ABORT, 'disk trouble'); END"));
        EXPECT_FALSE(team_access::materialize(c, kMember, {{kAcme, "Acme"}}));
        EXPECT_FALSE(c.in_transaction());
    });
    EXPECT_FALSE(row(kGrant));
    with_db([&](sqlite::Connection& c) { ASSERT_TRUE(c.exec("DROP TRIGGER klv_no_marks")); });
    EXPECT_EQ(materialize().managed, 1u);
    EXPECT_TRUE(row(kGrant));
}

TEST_F(GrantedServers, GrantItemsThatDoNotFitLeaveNoRow) {
    write(kAccess, kRef, TeamItem::live(web()));
    const std::pair<std::string, AccessGrantData> cases[] = {
        {"aaaaaaaa-0000-4000-8000-000000000001", grant("not-a-uuid")},
        {"aaaaaaaa-0000-4000-8000-000000000002",
         grant("aaaaaaaa-0000-4000-8000-000000000002", "Bad.Name")},
        {"aaaaaaaa-0000-4000-8000-000000000003",
         {"aaaaaaaa-0000-4000-8000-000000000003", "99999999-0000-4000-8000-000000000000",
          "klv-alice", server_access::AccountMode::created, server_access::LinuxLevel::user,
          false}},
    };
    for (const auto& [id, g] : cases)
        write(kAccess, id, TeamItem::live(g));
    const auto got = materialize();
    EXPECT_EQ(got.managed, 0u);
    for (const auto& [id, g] : cases)
        EXPECT_FALSE(row(g.grant_id)) << id;
}

TEST_F(GrantedServers, EndedGrantsGoWithTheirTunnels) {
    granted();
    materialize();
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(
            c.exec(std::string("INSERT INTO tunnels (id, server_id, type, local_host, local_port, "
                               "remote_host, remote_port, status, created_at) VALUES "
                               "('t-1', '") +
                   kGrant + "', 'local', '127.0.0.1', 8080, 'localhost', 80, 'stopped', 'now')"));
    });
    write(kAccess, kGrant, TeamItem::tombstone(TeamItemKind::AccessGrant));
    const auto got = materialize();
    EXPECT_EQ(got, (team_access::MaterializeResult{{kGrant}, {"t-1"}, 0}));
    EXPECT_FALSE(row(kGrant));
}

TEST_F(GrantedServers, OptionsMergeAndSecretsDropThem) {
    struct Case {
        const char* what;
        std::uint8_t rev;
        std::string startup;
        bool want_env_from_org;
        bool want_options;
    };
    redaction::register_secret("hunter2-stored-password");
    const Case cases[] = {
        {"revision 0 keeps this device's environment", 0, "tmux", false, true},
        {"revision 1 takes the organisation's", 1, "tmux", true, true},
        {"a stored secret in the startup command drops all", 1, "echo hunter2-stored-password",
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto server = web();
        models::SshOptions org;
        org.env_vars = {{"ORG", "1"}};
        org.startup_command = c.startup;
        org.compression = true;
        org.proxy = models::SshProxy{models::ProxyKind::socks5, "p.local", 1080, std::nullopt};
        server.ssh_options = org;
        server.options_rev = c.rev;
        granted(server);
        materialize();
        // This device's own options of the row.
        with_db([&](sqlite::Connection& c2) {
            ASSERT_TRUE(c2.exec(std::string("UPDATE servers SET ssh_options_json = "
                                            "'{\"env_vars\":[{\"name\":\"MINE\",\"value\":\"2\"}],"
                                            "\"forward_agent\":true}' WHERE id = '") +
                                kGrant + "'"));
        });
        materialize();
        const auto o = row(kGrant)->ssh_options;
        if (!c.want_options) {
            EXPECT_EQ(o, models::SshOptions{});
            continue;
        }
        const std::vector<models::EnvVar> org_env{{"ORG", "1"}}, mine{{"MINE", "2"}};
        EXPECT_EQ(o.env_vars, c.want_env_from_org ? org_env : mine);
        EXPECT_EQ(o.compression, c.want_env_from_org);
        EXPECT_EQ(o.startup_command, c.startup);
        EXPECT_TRUE(o.forward_agent);
        EXPECT_FALSE(o.proxy);
    }
}

TEST_F(GrantedServers, SharedHostKeysAreTrustedOnceAndNeverAgainAfterRemoval) {
    granted();
    materialize();
    const std::string name = "[web-1.internal]:2222";
    EXPECT_EQ(test::read_file(dir_.path() / "known_hosts"), name + " " + kHostKey + "\n");
    auto rows = test::audit_rows(*state_);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().action, "host_key.trust");
    materialize();
    EXPECT_EQ(test::read_file(dir_.path() / "known_hosts"), name + " " + kHostKey + "\n");
    // The user removed the key: it is not trusted again from the inventory.
    {
        std::lock_guard lock(host_identity::known_hosts_mutation_lock());
        auto store = host_identity::store().value();
        ASSERT_TRUE(store.drop_name(name));
        ASSERT_TRUE(store.mark_removed("web-1.internal:2222"));
    }
    materialize();
    EXPECT_EQ(test::read_file(dir_.path() / "known_hosts").find(kHostKey), std::string::npos);
}

// The items decoded ahead on a reading connection stand in for a stored body only while it is the
// same text: an item a command changed or ended after they were decoded is taken as stored.
TEST_F(GrantedServers, ItemsDecodedAheadGiveWayToWhatIsStoredNow) {
    const auto decode = [&] {
        return with_db([&](sqlite::Connection& c) {
            auto got = team_access::decode_ahead(c, kMember);
            EXPECT_TRUE(got) << (got ? "" : got.error().display());
            return got.value_or(team_access::DecodedItems{});
        });
    };
    const auto run = [&](team_access::DecodedItems ahead) {
        return with_db([&](sqlite::Connection& c) {
            auto got = team_access::materialize(c, kMember, {{kAcme, "Acme"}}, std::move(ahead));
            EXPECT_TRUE(got) << (got ? "" : got.error().display());
            return got.value_or(team_access::MaterializeResult{});
        });
    };
    granted();
    // What was decoded ahead is what the run takes for an unchanged body.
    auto ahead = decode();
    ASSERT_EQ(ahead.vaults.count(kAccess), 1u);
    auto& decoded = ahead.vaults[kAccess].at(kRef).item.value();
    std::get<OrgServerData>(*decoded.data).host = "taken-from-ahead.internal";
    EXPECT_EQ(run(std::move(ahead)).managed, 1u);
    EXPECT_EQ(row(kGrant)->host, "taken-from-ahead.internal");

    // Changed after decoding: the server moved and the grant names another account.
    ahead = decode();
    write(kAccess, kRef, TeamItem::live(web("web-1.moved")));
    write(kAccess, kGrant, TeamItem::live(grant(kGrant, "klv-bob")));
    const auto changed = run(std::move(ahead));
    EXPECT_EQ(changed.managed, 1u);
    EXPECT_TRUE(changed.wrote);
    EXPECT_EQ(row(kGrant)->host, "web-1.moved");
    EXPECT_EQ(row(kGrant)->username, "klv-bob");

    // Ended after decoding: the row goes.
    ahead = decode();
    write(kAccess, kGrant, TeamItem::tombstone(TeamItemKind::AccessGrant));
    EXPECT_EQ(run(std::move(ahead)), (team_access::MaterializeResult{{kGrant}, {}, 0}));
    EXPECT_FALSE(row(kGrant));
}

// One run over many servers trusts as runs server by server would: an address once, with the
// first server's keys; never an address the store already holds a key for or the user removed.
TEST_F(GrantedServers, OneRunOfManyServersTrustsEachAddressOnce) {
    const std::string other =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0a2x2YmVuY2hob3N0a2V5MDAwMDAwMDAwMDAw";
    const auto file = dir_.path() / "known_hosts";
    {
        std::lock_guard lock(host_identity::known_hosts_mutation_lock());
        auto store = host_identity::store().value();
        ASSERT_TRUE(store.append_trusted(std::vector<std::string>{"[old.internal]:2222 " + other}));
        ASSERT_TRUE(store.mark_removed("gone.internal:2222"));
    }
    const std::vector<team_access::SharedHostKeys> servers{
        {"web-1.internal", 2222, {kHostKey}},
        {"WEB-1.internal", 2222, {other}},  // the same address, other keys
        {"old.internal", 2222, {kHostKey}},
        {"gone.internal", 2222, {kHostKey}},
        {"db-1.internal", 22, {"ssh-ed25519 not-base64"}},
        {"db-1.internal", 22, {other, kHostKey}},
    };
    const std::string want = "[old.internal]:2222 " + other + "\n[web-1.internal]:2222 " +
                             kHostKey + "\ndb-1.internal " + other + "\ndb-1.internal " + kHostKey +
                             "\n";
    team_access::trust_shared_host_keys(servers);
    EXPECT_EQ(test::read_file(file), want);
    team_access::trust_shared_host_keys(servers);
    EXPECT_EQ(test::read_file(file), want);
}

TEST_F(GrantedServers, RequestsReplaceTheEarlierOneOfTheSameGrant) {
    const auto vault = with_db(
        [&](sqlite::Connection& c) { return team_store::vault(c, kAccess).value().value(); });
    const team_items::AccessRequestData first{kGrant, "deploy", 60, "t1"},
        other{kGrant2, "other", 30, "t1"}, second{kGrant, "again", 90, "t2"};
    const std::string r1 = "aaaaaaaa-0000-4000-8000-0000000000a1",
                      r2 = "aaaaaaaa-0000-4000-8000-0000000000a2",
                      r3 = "aaaaaaaa-0000-4000-8000-0000000000a3";
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(team_access::record_request(c, vault, r1, first));
        ASSERT_TRUE(team_access::record_request(c, vault, r2, other));
        ASSERT_TRUE(team_access::record_request(c, vault, r3, second));
    });
    const auto live = with_db([&](sqlite::Connection& c) {
        return team_sync::live_items(c, kAccess, TeamItemKind::AccessRequest).value();
    });
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].first, r2);
    EXPECT_EQ(live[1].first, r3);
    EXPECT_TRUE(with_db([&](sqlite::Connection& c) { return team_store::item(c, kAccess, r1); })
                    .value()
                    ->deleted);
    with_db(
        [&](sqlite::Connection& c) { ASSERT_TRUE(team_access::withdraw_request(c, kAccess, r3)); });
    EXPECT_EQ(
        with_db([&](sqlite::Connection& c) {
            return team_sync::live_items(c, kAccess, TeamItemKind::AccessRequest).value().size();
        }),
        1u);
}

TEST_F(GrantedServers, SavedGrantWritesTheMembersCopyThenTheInventory) {
    write(kInventory, kRef, TeamItem::live(web()));
    const auto [access, inventory] = with_db([&](sqlite::Connection& c) {
        return std::pair{team_store::vault(c, kAccess).value().value(),
                         team_access::grant_inventory_vault(c, kAcme).value()};
    });
    const auto servers = with_db([&](sqlite::Connection& c) {
        return team_access::inventory_servers(c, kInventory).value();
    });
    EXPECT_EQ(team_access::inventory_server(servers, kGrant).error(),
              "that server is not in the organization inventory");
    const auto server = team_access::inventory_server(servers, kRef).value();
    write(kAccess, "22222222-0000-4000-8000-000000000000",
          TeamItem::live(MemberKeyData{kHostKey, "SHA256:b"}));
    write(kAccess, kKeyItem, TeamItem::live(MemberKeyData{kHostKey, "SHA256:a"}));
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(team_access::write_grant(c, access, inventory, server, grant(kGrant)));
    });
    auto want = web();
    want.username = "klv-alice";
    want.group_name.reset();
    want.member_key = kKeyItem;  // the first in item order
    EXPECT_EQ(copy(kAccess), want);
    EXPECT_TRUE(with_db([&](sqlite::Connection& c) {
                    return team_store::item(c, kInventory, kGrant);
                }).value());

    // The inventory write is refused: the member's vault keeps what was written before it.
    auto read_only = inventory;
    read_only.role = "reader";
    with_db([&](sqlite::Connection& c) {
        ASSERT_TRUE(team_store::upsert_vault(c, read_only));
        EXPECT_FALSE(team_access::write_grant(c, access, read_only, server, grant(kGrant2)));
    });
    EXPECT_TRUE(with_db([&](sqlite::Connection& c) {
                    return team_store::item(c, kAccess, kGrant2);
                }).value());
    EXPECT_FALSE(with_db([&](sqlite::Connection& c) {
                     return team_store::item(c, kInventory, kGrant2);
                 }).value());

    // No inventory vault: the operation's refusal.
    EXPECT_EQ(with_db([&](sqlite::Connection& c) {
                  return team_access::grant_inventory_vault(c, kBeta).error().message();
              }),
              "add the server to the organization inventory first");
}

TEST_F(GrantedServers, OnlyAVerifiedUnchangedPinCountsAsVerified) {
    const std::pair<const char*, bool> cases[] = {
        {"('u1', 'k', 'f', 't', 't', NULL, NULL)", true},
        {"('u2', 'k', 'f', 't', 't', 'k2', 't')", false},
        {"('u3', 'k', 'f', 't', NULL, NULL, NULL)", false},
    };
    for (const auto& [values, want] : cases)
        with_db([&](sqlite::Connection& c) {
            ASSERT_TRUE(c.exec(std::string("INSERT INTO account_key_pins VALUES ") + values));
        });
    for (const auto& [user, want] : {std::pair{"u1", true}, std::pair{"u2", false},
                                     std::pair{"u3", false}, std::pair{"nobody", false}})
        EXPECT_EQ(with_db([&](sqlite::Connection& c) {
                      return team_access::key_verified(c, user).value();
                  }),
                  want)
            << user;
}

}  // namespace
}  // namespace klv
