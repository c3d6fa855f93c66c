// The member access pass end to end against the fake account service's own team vault, sync
// and access routes: two devices on their own database files, real vault keys, real ssh-keygen.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/verified_keys.hpp"
#include "team/access/keygen.hpp"
#include "team/access/pass.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/links.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/team_store.hpp"
#include "team/sync/items.hpp"
#include "team/sync/notes.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vaults.hpp"
#include "team_rows.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv {
namespace {

using nlohmann::json;
using team_items::AccessGrantData;
using team_items::OrgServerData;
using team_items::TeamItem;
using test::FakeAccountService;

constexpr const char* kAdmin = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kMember = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kLoner = "b0000000-0000-4000-8000-000000000003";
constexpr const char* kAcme = "c0000000-0000-4000-8000-000000000003";
constexpr const char* kGrant = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kRef = "5a5a5a5a-1111-4222-8333-444444444444";

struct OkRunner final : team_access::ScriptRunner {
    mutable int runs = 0;
    Result<models::CommandOutput> run(const models::Server&, std::string_view) const override {
        ++runs;
        return models::CommandOutput{"KLV_OK user=klv-alice removed=1\n", "", 0, true};
    }
};

struct Device {
    test::TempDir dir;
    std::shared_ptr<AppState> state = test::open_app_state(dir);
    std::optional<team_sync::TeamSession> session;
    std::filesystem::path keys = dir.path() / "keys";
};

// The profile of web-1.internal:22 over ssh.
models::ServerInput web1(const char* username, const char* auth_type) {
    models::ServerInput in;
    in.name = "web-1";
    in.host = "web-1.internal";
    in.port = 22;
    in.username = username;
    in.protocols = {"ssh"};
    in.auth_type = auth_type;
    return in;
}

// web-1's entry in the organisation's inventory, at `host`.
OrgServerData web1_entry(const char* host) {
    OrgServerData s;
    s.name = "web-1";
    s.host = host;
    s.port = 22;
    s.protocols = {"ssh"};
    s.environment = "production";
    return s;
}

// The grant of a created user account klv-alice on web-1.
AccessGrantData alice_grant() {
    return {kGrant,
            kRef,
            "klv-alice",
            server_access::AccountMode::created,
            server_access::LinuxLevel::user,
            false};
}

class MemberPass : public ::testing::Test {
  protected:
    void SetUp() override {
        test::audit_into(admin_.state);
        fake_.enable_sync();
        fake_.add_account({kAdmin, "admin@example.com", {{"tok-admin", "dev-admin"}}});
        fake_.add_account({kMember, "member@example.com", {{"tok-member", "dev-member"}}});
        fake_.add_account({kLoner, "loner@example.com", {{"tok-loner", "dev-loner"}}});
        fake_.add_org(kAcme, "Acme");
        fake_.enable_team_vaults();
        fake_.enable_server_access();
        fake_.set_member(kAcme, kAdmin, "admin@example.com", "owner");
        fake_.set_member(kAcme, kMember, "member@example.com", "member");
        for (auto [d, user, token] :
             {std::tuple{&admin_, kAdmin, "tok-admin"}, std::tuple{&member_, kMember, "tok-member"},
              std::tuple{&loner_, kLoner, "tok-loner"}}) {
            auto session = test::new_session(fake_, user, token, d->state->db);
            ASSERT_TRUE(session);
            const auto& pub = session->key_pair.public_key;
            fake_.publish_account_key(user, base64::encode(pub.data(), pub.size(), true));
            d->session.emplace(std::move(*session));
        }
        // The owner and the member compared each other's fingerprints.
        {
            auto c = admin_.state->db.lock();
            test::verify_key(*c, kMember, member_.session->key_pair.public_key);
        }
        auto c = member_.state->db.lock();
        test::verify_key(*c, kAdmin, admin_.session->key_pair.public_key);
    }
    team_access::TeamPassSummary pass(Device& d, const team_access::ScriptRunner& runner) {
        fake_.clear_requests();
        auto got = team_access::team_pass(*d.session, d.keys, keygen_, runner);
        EXPECT_TRUE(got) << (got ? "" : got.error().text());
        return got.value_or(team_access::TeamPassSummary{});
    }
    std::size_t count(const std::string& method, const std::string& suffix) const {
        std::size_t n = 0;
        for (const auto& r : fake_.requests())
            n += r.method == method && r.path.ends_with(suffix);
        return n;
    }
    // The service's record of alice's grant on web-1, already provisioned.
    void provisioned_grant() {
        fake_.add_grant(kAcme, {{"id", kGrant},
                                {"user_id", kMember},
                                {"server_ref", kRef},
                                {"linux_level", "user"},
                                {"account_mode", "created"},
                                {"status", "provisioned"}});
    }
    // The team syncs of the last pass: each lists the device's vaults once.
    std::size_t syncs() const { return count("GET", "/v1/sync/vaults"); }
    std::string vault(const char* purpose, std::optional<std::string> subject) {
        auto v = team_sync::create_vault(*admin_.session, kAcme, purpose, subject);
        EXPECT_TRUE(v) << (v ? "" : v.error().text());
        return v.value_or("");
    }
    template <class F>
    static auto with_db(Device& d, F&& f) {
        auto lock = d.state->db.lock();
        return f(*lock);
    }

    FakeAccountService fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_ = fake_.trust();
    Device admin_, member_, loner_;
    team_access::SshKeygen keygen_;
    OkRunner runner_;
};

TEST_F(MemberPass, WithoutMembershipsOnlyEndedGrantsGo) {
    with_db(loner_, [&](sqlite::Connection& c) {
        auto in = web1("klv-alice", "key");
        in.id = kGrant;
        ASSERT_TRUE(database::upsert_server(c, in));
        ASSERT_TRUE(
            c.exec(std::string("UPDATE servers SET org_grant_id = id, org_id = '") + kAcme + "'"));
        ASSERT_TRUE(c.exec(std::string("INSERT INTO tunnels (id, server_id, type, local_host, "
                                       "local_port, remote_host, remote_port, status, created_at) "
                                       "VALUES ('t-1', '") +
                           kGrant +
                           "', 'local', '127.0.0.1', 8080, 'localhost', 80, 'stopped', 'now')"));
    });
    const auto summary = pass(loner_, runner_);
    EXPECT_EQ(fake_.request_count(), 1u);  // the memberships, nothing more
    EXPECT_EQ(summary.removed_servers, std::vector<std::string>{kGrant});
    EXPECT_EQ(summary.stopped_tunnels, std::vector<std::string>{"t-1"});
    EXPECT_TRUE(summary.access_changed);
    EXPECT_EQ(summary.vaults, 0u);
    EXPECT_FALSE(pass(loner_, runner_).access_changed);
}

TEST_F(MemberPass, KeysAreMadeOnlyWhereAccessWasGivenAndAnnouncedOnce) {
    // No access vault yet: no key, and materialisation removes nothing.
    auto first = pass(member_, runner_);
    EXPECT_EQ(count("PUT", "/access/my-key"), 0u);
    EXPECT_FALSE(with_db(member_, [](sqlite::Connection& c) {
                     return team_store::member_key(c, kAcme).value();
                 }).has_value());
    EXPECT_TRUE(first.removed_servers.empty());

    vault("access", std::string(kMember));
    ASSERT_TRUE(
        team_sync::sync_teams(*admin_.session, {{kAcme, "Acme", "owner", true, json::object()}}));
    const auto made = pass(member_, runner_);
    const auto key = with_db(
        member_, [](sqlite::Connection& c) { return team_store::member_key(c, kAcme).value(); });
    ASSERT_TRUE(key);
    EXPECT_EQ(count("PUT", "/access/my-key"), 1u);
    EXPECT_EQ(fake_.announced_key(kAcme, kMember), key->fingerprint);
    EXPECT_EQ(syncs(), 2u);  // the member_key item went up at once
    EXPECT_GE(made.pushed, 1u);

    pass(member_, runner_);
    EXPECT_EQ(count("PUT", "/access/my-key"), 0u);
    EXPECT_EQ(syncs(), 1u);
}

TEST_F(MemberPass, ASuccessfulRevokeSyncsAThirdTime) {
    const auto inventory = vault("inventory", std::nullopt);
    const auto access = vault("access", std::string(kMember));
    with_db(admin_, [&](sqlite::Connection& c) {
        const auto in = web1("admin", "agent");
        const auto id = database::upsert_server(c, in).value();
        ASSERT_TRUE(team_store::link_inventory(c, kAcme, kRef, id));
        const auto s = web1_entry("web-1.internal");
        const auto g = alice_grant();
        ASSERT_TRUE(team_sync::write_item(c, inventory, kRef, TeamItem::live(s)));
        ASSERT_TRUE(team_sync::write_item(c, inventory, kGrant, TeamItem::live(g)));
        ASSERT_TRUE(team_sync::write_item(c, access, kGrant, TeamItem::live(g)));
    });
    provisioned_grant();
    // Nothing to work: the copy written for the member needs a second sync, no third.
    auto steady = pass(admin_, runner_);
    EXPECT_EQ(syncs(), 2u);
    EXPECT_TRUE(steady.work.empty());

    // The inventory entry changed (the members' copies are rewritten) and the grant is revoked.
    with_db(admin_, [&](sqlite::Connection& c) {
        const auto s = web1_entry("web-1.moved");
        ASSERT_TRUE(team_sync::write_item(c, inventory, kRef, TeamItem::live(s)));
    });
    fake_.revoke_grant(kGrant, "lock");
    auto revoked = pass(admin_, runner_);
    ASSERT_EQ(revoked.work.size(), 1u);
    EXPECT_EQ(revoked.work[0].outcome, "ok");
    EXPECT_EQ(runner_.runs, 1);
    EXPECT_EQ(syncs(), 3u);
    EXPECT_EQ(fake_.grant(kGrant)["status"], "revoked");
}

// The shared host keys of a server granted in the member's pass are trusted by the time the pass
// is done (after the granted rows' step has let the database go).
TEST_F(MemberPass, AGrantedServersSharedHostKeysAreTrustedByTheMembersPass) {
    host_identity::testing::forget_path();
    struct Forget {
        ~Forget() { host_identity::testing::forget_path(); }
    } forget;
    const auto file = member_.dir.path() / "known_hosts";
    ASSERT_TRUE(host_identity::init(file));
    const std::string key =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM";
    const auto inventory = vault("inventory", std::nullopt);
    const auto access = vault("access", std::string(kMember));
    with_db(admin_, [&](sqlite::Connection& c) {
        auto s = web1_entry("web-1.internal");
        s.host_keys = {key};
        const auto g = alice_grant();
        ASSERT_TRUE(team_sync::write_item(c, inventory, kRef, TeamItem::live(s)));
        ASSERT_TRUE(team_sync::write_item(c, inventory, kGrant, TeamItem::live(g)));
        ASSERT_TRUE(team_sync::write_item(c, access, kGrant, TeamItem::live(g)));
    });
    provisioned_grant();
    pass(admin_, runner_);
    const auto summary = pass(member_, runner_);
    EXPECT_EQ(summary.managed_servers, 1u);
    EXPECT_EQ(test::read_file(file),
              host_identity::known_hosts_target("web-1.internal", 22) + " " + key + "\n");
}

// A member's note reaches the inventory through the administrator's pass and comes back agreed;
// the service only ever sees sealed items.
TEST_F(MemberPass, AnAdministratorsPassRelaysAMembersNote) {
    const auto inventory = vault("inventory", std::nullopt);
    const auto access = vault("access", std::string(kMember));
    const auto g = alice_grant();
    with_db(admin_, [&](sqlite::Connection& c) {
        ASSERT_TRUE(team_sync::write_item(c, inventory, kGrant, TeamItem::live(g)));
        ASSERT_TRUE(team_sync::write_item(c, access, kGrant, TeamItem::live(g)));
    });
    pass(admin_, runner_);
    pass(member_, runner_);
    const std::string text = "Disk at 91% on /var";
    const std::string empty = team_notes::text_hash("");
    with_db(member_, [&](sqlite::Connection& c) {
        ASSERT_TRUE(team_sync::write_item(
            c, access, team_notes::note_item_id(kRef),
            TeamItem::live(team_items::ServerNoteData{kRef, text, "member@example.com",
                                                      "2026-12-28T18:00:00Z", empty, empty})));
    });
    std::string bodies;
    auto record = [&] {
        for (const auto& r : fake_.requests())
            bodies += r.target + "\n" + r.body + "\n";
    };
    pass(member_, runner_);
    record();
    pass(admin_, runner_);
    record();
    const auto relayed = with_db(admin_, [&](sqlite::Connection& c) {
        return team_notes::note_in(c, inventory, kRef).value();
    });
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->note.text, text);
    EXPECT_TRUE(team_notes::agreed(relayed->note));
    EXPECT_FALSE(relayed->dirty) << "the pass pushed what the relay wrote";

    pass(member_, runner_);
    record();
    const auto back = with_db(member_, [&](sqlite::Connection& c) {
        return team_notes::note_in(c, access, kRef).value();
    });
    ASSERT_TRUE(back);
    EXPECT_EQ(back->note, relayed->note);
    EXPECT_EQ(bodies.find(text), std::string::npos);
    EXPECT_EQ(bodies.find("klv-alice"), std::string::npos);
}

}  // namespace
}  // namespace klv
