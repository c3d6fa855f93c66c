// The administrator's work pass against the fake account service, with a real database file, a
// runner that records what it is asked to run, and the audit log; then once for real through
// SshRunner on a namespace server.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/dispatch_fixture.hpp"
#include "base/base64.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/process.hpp"
#include "support/sshd.hpp"
#include "team/access/runner.hpp"
#include "team/access/work.hpp"
#include "team/items/kinds/records.hpp"
#include "team/server_access/report.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team_rows.hpp"
#include "vault_crypto/keys.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv {
namespace {

using nlohmann::json;
using team_access::WorkOutcome;
using team_items::AccessGrantData;
using team_items::MemberKeyData;
using team_items::TeamItem;
using team_items::TeamItemKind;
using test::FakeAccountService;

constexpr const char* kAdmin = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kMember = "b0000000-0000-4000-8000-000000000002";
constexpr const char* kAcme = "c0000000-0000-4000-8000-000000000003";
constexpr const char* kBeta = "d0000000-0000-4000-8000-000000000004";
constexpr const char* kInventory = "e0000000-0000-4000-8000-000000000005";
constexpr const char* kAccess = "f0000000-0000-4000-8000-000000000006";
constexpr const char* kGrant = "3f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kGrant2 = "4f2b6c1e-8d4a-4b7e-9c1d-0a5e6f7b8c9d";
constexpr const char* kRef = "5a5a5a5a-1111-4222-8333-444444444444";

constexpr const char* kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM";
constexpr const char* kOtherKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFm1lugBkA5FmNXDw7/s4pH6fOoh1e+gLILNsN2en6nM";

// The route of Acme's grant kGrant ending in `tail`.
std::string grant_path(const char* tail) {
    return std::string("/v1/orgs/") + kAcme + "/access/grants/" + kGrant + tail;
}

std::string print_of(const char* key) {
    return server_access::fingerprint(key).value();
}

// Answers every run with the output set, and keeps the first line ("set -- ...") of each script.
struct RecordingRunner final : team_access::ScriptRunner {
    models::CommandOutput output{"KLV_OK user=klv-alice uid=1001 created=1 fingerprint=\n", "", 0,
                                 true};
    std::optional<std::string> refuse;
    mutable std::vector<std::string> runs;
    mutable std::vector<std::string> servers;
    Result<models::CommandOutput> run(const models::Server& server,
                                      std::string_view script) const override {
        runs.emplace_back(script.substr(0, script.find('\n')));
        servers.push_back(server.name);
        if (refuse) return fail(*refuse);
        return output;
    }
};

class AdminWork : public ::testing::Test {
  public:  // the table cases reach in
    // Everything anew: the table tests start each case from here.
    void SetUp() override {
        session_.reset();
        runner_ = RecordingRunner{};
        trust_.reset();
        fake_ = std::make_unique<FakeAccountService>();
        trust_ = fake_->trust();
        dir_ = std::make_unique<test::TempDir>();
        state_ = test::open_app_state(*dir_);
        test::audit_into(state_);
        fake_->add_account({kAdmin,
                            "admin@example.com",
                            {{"tok-admin", "dev-admin"}, {"tok-admin2", "dev-admin2"}}});
        fake_->add_account({kMember, "member@example.com", {{"tok-member", "dev-member"}}});
        fake_->add_org(kAcme, "Acme");
        fake_->add_org(kBeta, "Beta");
        fake_->set_member(kAcme, kAdmin, "admin@example.com", "owner");
        fake_->set_member(kAcme, kMember, "member@example.com", "member");
        fake_->set_member(kBeta, kAdmin, "admin@example.com", "member");
        fake_->enable_server_access();
        auto session = test::new_session(*fake_, kAdmin, "tok-admin", state_->db);
        ASSERT_TRUE(session);
        session_.emplace(std::move(*session));

        with_db([&](sqlite::Connection& c) {
            ASSERT_NO_FATAL_FAILURE(
                test::add_vault(c, kInventory, kAcme, "inventory", std::nullopt));
            ASSERT_NO_FATAL_FAILURE(test::add_vault(c, kAccess, kAcme, "access", kMember));
            server_id_ = add_server(c, "web-1");
            ASSERT_TRUE(team_store::link_inventory(c, kAcme, kRef, server_id_));
        });
        write(kInventory, kGrant, TeamItem::live(details(kGrant)));
        write(kAccess, "11111111-0000-4000-8000-000000000000",
              TeamItem::live(MemberKeyData{kKey, print_of(kKey)}));
        team_items::OrgServerData copy;
        copy.name = "web-1";
        copy.host = "web-1.internal";
        copy.port = 22;
        copy.username = "klv-alice";
        write(kAccess, kRef, TeamItem::live(copy));
        write(kAccess, kGrant, TeamItem::live(details(kGrant)));
        announce(print_of(kKey));
        fake_->add_grant(kAcme, grant(kGrant));
    }

    static AccessGrantData details(const std::string& id, bool archive = false) {
        return AccessGrantData{id,
                               kRef,
                               "klv-alice",
                               server_access::AccountMode::created,
                               server_access::LinuxLevel::user,
                               archive};
    }
    static json grant(const std::string& id) {
        return {{"id", id},
                {"user_id", kMember},
                {"server_ref", kRef},
                {"linux_level", "user"},
                {"account_mode", "created"},
                {"member_key_fingerprint", print_of(kKey)}};
    }
    std::string add_server(sqlite::Connection& c, const std::string& name) {
        models::ServerInput in;
        in.name = name;
        in.host = name + ".internal";
        in.port = 22;
        in.username = "admin";
        in.protocols = {"ssh"};
        in.auth_type = "agent";
        auto id = database::upsert_server(c, in);
        EXPECT_TRUE(id) << id.error().display();
        return id.value_or("");
    }
    template <class F>
    void with_db(F&& f) {
        auto lock = state_->db.lock();
        f(*lock);
    }
    void write(const char* vault, const std::string& id, const TeamItem& item) {
        with_db([&](sqlite::Connection& c) {
            auto done = team_sync::write_item(c, vault, id, item);
            ASSERT_TRUE(done) << done.error().display();
        });
    }
    bool live(const char* vault, const std::string& id) {
        bool out = false;
        with_db([&](sqlite::Connection& c) {
            auto row = team_store::item(c, vault, id);
            ASSERT_TRUE(row);
            out = *row && !(*row)->deleted;
        });
        return out;
    }
    void announce(const std::string& fingerprint) {
        auto member = SyncClient::make(fake_->origin(), "tok-member");
        ASSERT_TRUE(member);
        ASSERT_TRUE(member->org_request("PUT", std::string("/v1/orgs/") + kAcme + "/access/my-key",
                                        json{{"fingerprint", fingerprint}}));
    }
    std::vector<team_sync::OrgMembership> admin_of_acme() const {
        return {{kBeta, "Beta", "member", true, json::object()},
                {kAcme, "Acme", "owner", true, json::object()}};
    }
    std::vector<WorkOutcome> work(std::optional<std::string> grant_id = std::nullopt) {
        fake_->clear_requests();
        auto got = team_access::run_admin_work(*session_, runner_, admin_of_acme(), grant_id);
        EXPECT_TRUE(got) << (got ? "" : got.error().text());
        return got.value_or(std::vector<WorkOutcome>{});
    }
    // Method and path of every request the last pass made, the query left out.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : fake_->requests()) {
            std::string path = r.path;
            for (const auto* id : {kAcme, kGrant, kGrant2})
                if (auto at = path.find(id); at != std::string::npos)
                    path.replace(at, std::string(id).size(), id == kAcme ? "{org}" : "{grant}");
            out.push_back(r.method + " " + path);
        }
        return out;
    }
    json last_body(const std::string& suffix) const {
        json out;
        for (const auto& r : fake_->requests())
            if (r.path.ends_with(suffix)) out = json::parse(r.body);
        return out;
    }

    std::unique_ptr<test::TempDir> dir_;
    std::shared_ptr<AppState> state_;
    std::unique_ptr<FakeAccountService> fake_;
    std::unique_ptr<FakeAccountService::Trust> trust_;
    std::optional<team_sync::TeamSession> session_;
    RecordingRunner runner_;
    std::string server_id_;
};

const std::vector<std::string> kListOnly = {"GET /v1/orgs/{org}/access/grants",
                                            "GET /v1/orgs/{org}/access/grants"};
const std::vector<std::string> kWorked = {
    "GET /v1/orgs/{org}/access/grants", "POST /v1/orgs/{org}/access/grants/{grant}/lease",
    "POST /v1/orgs/{org}/access/grants/{grant}/result", "GET /v1/orgs/{org}/access/grants"};

TEST_F(AdminWork, ProvisionLeasesRunsReportsAndAudits) {
    const auto outcomes = work();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0], (WorkOutcome{kAcme, kGrant, "provision", "ok", std::nullopt, {}, {}}));
    EXPECT_EQ(calls(), kWorked);
    ASSERT_EQ(runner_.runs.size(), 1u);
    EXPECT_EQ(runner_.runs[0], std::string("set -- 'provision' '") + kGrant +
                                   "' 'klv-alice' 'created' 'user' '" + kKey + "'");
    EXPECT_EQ(runner_.servers, std::vector<std::string>{"web-1"});
    // The script printed no fingerprint: the one computed here is reported.
    EXPECT_EQ(last_body("/result"), (json{{"version", 2},
                                          {"op", "provision"},
                                          {"outcome", "ok"},
                                          {"installed_key_fingerprint", print_of(kKey)}}));
    EXPECT_EQ(last_body("/lease"), (json{{"op", "provision"}, {"version", 1}}));
    EXPECT_EQ(fake_->grant(kGrant)["status"], "provisioned");
    // Nothing is left to do.
    EXPECT_TRUE(work().empty());
    const auto rows = test::audit_rows(*state_);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(),
              (test::AuditRow{"access.provision", "ok",
                              std::string("server_ref ") + kRef + " level user mode created ok"}));
}

TEST_F(AdminWork, DecisionsBeforeAndAroundTheRun) {
    struct Case {
        const char* what;
        std::function<void(AdminWork&)> setup;
        std::optional<std::string> grant_id;
        std::vector<WorkOutcome> want;
        std::vector<std::string> want_calls;
        std::size_t runs;
    };
    const auto outcome = [](std::string outcome, std::optional<std::string> code,
                            std::optional<std::string> message = std::nullopt) {
        return WorkOutcome{kAcme,           kGrant, "provision",       std::move(outcome),
                           std::move(code), {},     std::move(message)};
    };
    const Case cases[] = {
        {"a grant id not listed", [](AdminWork&) {}, kGrant2, {}, kListOnly, 0},
        {"leased by another device",
         [](AdminWork& t) {
             auto other = SyncClient::make(t.fake_->origin(), "tok-admin2").value();
             ASSERT_TRUE(other.org_request("POST", grant_path("/lease"),
                                           json{{"op", "provision"}, {"version", 1}}));
         },
         std::nullopt,
         {outcome("skipped", "leased_elsewhere")},
         kListOnly,
         0},
        {"a key the service swapped still takes the lease",
         [](AdminWork& t) {
             t.fake_->set_grant_field(kGrant, "member_key_fingerprint", print_of(kOtherKey));
         },
         std::nullopt,
         {outcome("failed", "member_key_mismatch", "the member key does not match")},
         kWorked,
         0},
        {"the service asks for more than was sealed",
         [](AdminWork& t) { t.fake_->set_grant_field(kGrant, "linux_level", "sudo"); },
         std::nullopt,
         {outcome("failed", "unexpected_output",
                  "the grant does not match the organization's record")},
         kListOnly,
         0},
        {"the grant records no member key",
         [](AdminWork& t) { t.fake_->set_grant_field(kGrant, "member_key_fingerprint", nullptr); },
         std::nullopt,
         {outcome("skipped", "member_key_missing")},
         kListOnly,
         0},
        {"a stale version refused by the service",
         [](AdminWork& t) {
             t.fake_->script("POST", grant_path("/lease"),
                             test::ScriptedReply{
                                 409, {}, R"({"error":{"code":"grant_version","message":"x"}})"});
         },
         std::nullopt,
         {outcome("skipped", "grant_version")},
         {"GET /v1/orgs/{org}/access/grants", "POST /v1/orgs/{org}/access/grants/{grant}/lease",
          "GET /v1/orgs/{org}/access/grants"},
         0},
        {"no details in any vault",
         [](AdminWork& t) {
             t.write(kInventory, kGrant, TeamItem::tombstone(TeamItemKind::AccessGrant));
             t.write(kAccess, kGrant, TeamItem::tombstone(TeamItemKind::AccessGrant));
         },
         std::nullopt,
         {outcome("skipped", "grant_details_missing")},
         kListOnly,
         0},
        {"details only where the member writes them",
         [](AdminWork& t) {
             t.write(kInventory, kGrant, TeamItem::tombstone(TeamItemKind::AccessGrant));
             auto sudo = details(kGrant);
             sudo.linux_level = server_access::LinuxLevel::sudo;
             t.write(kAccess, kGrant, TeamItem::live(sudo));
             t.fake_->set_grant_field(kGrant, "linux_level", "sudo");
         },
         std::nullopt,
         {outcome("skipped", "grant_details_missing")},
         kListOnly,
         0},
        {"a server reached through a jump host",
         [](AdminWork& t) {
             t.with_db([&](sqlite::Connection& c) {
                 const auto hop = t.add_server(c, "bastion");
                 ASSERT_TRUE(c.exec("INSERT INTO server_route_hops VALUES ('" + t.server_id_ +
                                    "', 0, '" + hop + "', '2026-01-01T00:00:00+00:00')"));
             });
         },
         std::nullopt,
         {outcome("failed", "connection_failed",
                  "servers reached through a jump host (or granted to you) cannot be "
                  "provisioned")},
         kWorked,
         0},
        {"the run cannot start",
         [](AdminWork& t) { t.runner_.refuse = "ssh is not installed"; },
         std::nullopt,
         {outcome("failed", "connection_failed", "ssh is not installed")},
         kWorked,
         1},
        {"the script refuses",
         [](AdminWork& t) {
             t.runner_.output = {"KLV_ERR user_exists \n", "", 3, false};
         },
         std::nullopt,
         {outcome("failed", "user_exists", "")},
         kWorked,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        c.setup(*this);
        EXPECT_EQ(work(c.grant_id), c.want);
        EXPECT_EQ(calls(), c.want_calls);
        EXPECT_EQ(runner_.runs.size(), c.runs);
    }
}

TEST_F(AdminWork, NoAdministeredOrganisationMeansNoCalls) {
    fake_->clear_requests();
    auto got = team_access::run_admin_work(*session_, runner_,
                                           {{kBeta, "Beta", "member", true, json::object()}});
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
    EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(AdminWork, StatusUnlikeTheListIsNotWorked) {
    // The revoking list names a grant that says it is pending.
    const auto path = std::string("/v1/orgs/") + kAcme + "/access/grants";
    fake_->script("GET", path, test::ScriptedReply{200, {}, R"({"grants":[]})"});
    json listed = fake_->grant(kGrant);
    listed["lease"] = nullptr;
    fake_->script("GET", path, test::ScriptedReply{200, {}, json{{"grants", {listed}}}.dump()});
    EXPECT_TRUE(work().empty());
    EXPECT_TRUE(runner_.runs.empty());
}

TEST_F(AdminWork, RevokeArgumentsAndRetiring) {
    struct Case {
        const char* what;
        const char* mode;
        const char* revoke_mode;
        bool archive;
        const char* result_status;  // scripted reply status, or none for the fake's own
        std::string want_args;
        bool retired;
    };
    const std::string head = std::string("set -- 'revoke' '") + kGrant + "' 'klv-alice' ";
    const Case cases[] = {
        {"created, delete with archive", "created", "delete", true, nullptr,
         head + "'created' 'delete' '1'", true},
        {"created, lock: no archive", "created", "lock", true, nullptr,
         head + "'created' 'lock' '0'", true},
        {"existing accounts only lose the key", "existing", "delete", true, nullptr,
         head + "'existing' 'key_only' '0'", true},
        {"the service answers pending: the items stay", "created", "lock", false, "pending",
         head + "'created' 'lock' '0'", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        auto d = details(kGrant, c.archive);
        d.account_mode = *records::read<server_access::AccountMode>(json(c.mode));
        write(kInventory, kGrant, TeamItem::live(d));
        write(kAccess, kGrant, TeamItem::live(d));
        fake_->set_grant_field(kGrant, "account_mode", c.mode);
        fake_->revoke_grant(kGrant, c.revoke_mode);
        if (c.result_status)
            fake_->script("POST", grant_path("/result"),
                          test::ScriptedReply{
                              200, {}, json{{"grant", {{"status", c.result_status}}}}.dump()});
        runner_.output = {"KLV_OK user=klv-alice removed=1\n", "", 0, true};
        const auto outcomes = work();
        ASSERT_EQ(outcomes.size(), 1u);
        EXPECT_EQ(outcomes[0].op, "revoke");
        EXPECT_EQ(outcomes[0].outcome, "ok");
        ASSERT_EQ(runner_.runs.size(), 1u);
        EXPECT_EQ(runner_.runs[0], c.want_args);
        EXPECT_EQ(last_body("/result"),
                  (json{{"version", 3}, {"op", "revoke"}, {"outcome", "ok"}}));
        EXPECT_EQ(live(kInventory, kGrant), !c.retired);
        EXPECT_EQ(live(kAccess, kGrant), !c.retired);
        EXPECT_EQ(live(kAccess, kRef), !c.retired);
    }
}

TEST_F(AdminWork, ARevocationStillFindsItsDetailsInTheMembersAccessVault) {
    write(kInventory, kGrant, TeamItem::tombstone(TeamItemKind::AccessGrant));
    fake_->revoke_grant(kGrant, "lock");
    runner_.output = {"KLV_OK user=klv-alice removed=1\n", "", 0, true};
    const auto outcomes = work();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].op, "revoke");
    EXPECT_EQ(outcomes[0].outcome, "ok");
    ASSERT_EQ(runner_.runs.size(), 1u);
    EXPECT_EQ(runner_.runs[0],
              std::string("set -- 'revoke' '") + kGrant + "' 'klv-alice' 'created' 'lock' '0'");
}

TEST_F(AdminWork, RetiringKeepsACopyAnotherGrantNames) {
    write(kAccess, kGrant2, TeamItem::live(details(kGrant2)));
    fake_->revoke_grant(kGrant, "lock");
    runner_.output = {"KLV_OK user=klv-alice removed=1\n", "", 0, true};
    ASSERT_EQ(work().size(), 1u);
    EXPECT_FALSE(live(kAccess, kGrant));
    EXPECT_FALSE(live(kInventory, kGrant));
    EXPECT_TRUE(live(kAccess, kRef));
    EXPECT_TRUE(live(kAccess, kGrant2));
}

// The whole way once for real: SshRunner, the script on a namespace server, the service's answer.
TEST_F(AdminWork, ProvisionAndRevokeOnARealServer) {
    if (auto why = test::Sshd::test_accounts_unavailable()) GTEST_SKIP() << *why;
    test::SshdOptions options;
    options.private_system = true;
    const test::Sshd sshd(options);
    host_identity::testing::forget_path();
    ASSERT_TRUE(host_identity::init(dir_->path() / "known_hosts"));
    test::write_file(dir_->path() / "known_hosts",
                     "[127.0.0.1]:" + std::to_string(sshd.port()) + " " +
                         test::read_file(sshd.dir() / "hostkey.pub"),
                     0600);
    with_db([&](sqlite::Connection& c) {
        models::ServerInput in;
        in.id = server_id_;
        in.name = "web-1";
        in.host = sshd.host();
        in.port = sshd.port();
        in.username = sshd.user();
        in.protocols = {"ssh"};
        in.auth_type = "key";
        in.private_key_path = sshd.user_key().string();
        auto saved = database::upsert_server(c, in);
        ASSERT_TRUE(saved) << saved.error().display();
    });
    const auto key_file = dir_->path() / "member";
    ASSERT_EQ(test::run_process(
                  {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key_file.string()})
                  .exit_code,
              0);
    std::string pub = test::read_file(key_file.string() + ".pub");
    pub.pop_back();
    const auto print = test::key_fingerprint(key_file.string() + ".pub");
    write(kAccess, "11111111-0000-4000-8000-000000000000",
          TeamItem::live(MemberKeyData{pub, print}));
    fake_->set_grant_field(kGrant, "member_key_fingerprint", print);
    announce(print);

    const team_access::SshRunner runner;
    auto provisioned = team_access::run_admin_work(*session_, runner, admin_of_acme());
    ASSERT_TRUE(provisioned) << provisioned.error().text();
    ASSERT_EQ(provisioned->size(), 1u);
    EXPECT_EQ((*provisioned)[0].outcome, "ok") << (*provisioned)[0].message.value_or("");
    EXPECT_EQ(fake_->grant(kGrant)["status"], "provisioned");
    EXPECT_EQ(fake_->grant(kGrant)["installed_key_fingerprint"], print);
    auto login = test::strict_login_argv(sshd, sshd.known_hosts(), key_file);
    login[login.size() - 2] = "klv-alice@" + sshd.host();
    login.back() = "id -un";
    EXPECT_EQ(test::run_process(login).out, "klv-alice\n");

    fake_->revoke_grant(kGrant, "lock");
    auto revoked = team_access::run_admin_work(*session_, runner, admin_of_acme());
    ASSERT_TRUE(revoked) << revoked.error().text();
    ASSERT_EQ(revoked->size(), 1u);
    EXPECT_EQ((*revoked)[0].outcome, "ok") << (*revoked)[0].message.value_or("");
    EXPECT_EQ(fake_->grant(kGrant)["status"], "revoked");
    EXPECT_NE(test::run_process(login).exit_code, 0);
    EXPECT_FALSE(live(kAccess, kGrant));
    EXPECT_FALSE(live(kAccess, kRef));
    host_identity::testing::forget_path();
}

TEST(AdminWorkDetail, AuditDetailOfAFailedSudoProvision) {
    server_access::GrantView g;
    g.server_ref = "ref-1";
    g.linux_level = server_access::LinuxLevel::sudo;
    g.account_mode = server_access::AccountMode::created;
    WorkOutcome o{"org", "grant", "provision", "failed", "sudoers_invalid", {}, "x"};
    EXPECT_EQ(team_access::work_detail(g, o),
              "server_ref ref-1 level sudo mode created failed sudoers_invalid");
    o = {"org", "grant", "provision", "ok", std::nullopt, {"sshd_excludes_user", "home_missing"},
         {}};
    EXPECT_EQ(
        team_access::work_detail(g, o),
        "server_ref ref-1 level sudo mode created ok warnings sshd_excludes_user,home_missing");
}

}  // namespace
}  // namespace klv
