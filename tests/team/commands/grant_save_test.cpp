// Saving a grant through the dispatcher against the fake account service on loopback TLS, with a
// real database file, the memory keyring and the audit log: the input rules in order, the key
// rule, the inventory checks, the access vault made on the way, the registration body, a refused
// registration taken back, and the audit entries.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "base/random.hpp"
#include "signed_in_fixture.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/commands/access.hpp"
#include "team/commands/grant_commands.hpp"
#include "team/commands/request_commands.hpp"
#include "team/items/kinds/records.hpp"
#include "team/server_access/report.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/pins.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/vaults.hpp"
#include "tunnels/manager/tunnel_manager.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";    // owner
constexpr const char* kMember = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";  // a member of Acme
constexpr const char* kRef = "5a5a5a5a-1111-4222-8333-444444444444";     // web-1's entry

class GrantSave : public SignedInTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_team([&](auto&) { registry.manage(tunnels_); }));
        fake_.add_org(kAcme, "Acme");
        fake_.set_member(kAcme, kUserId, "ops@example.com", "owner");
        fake_.set_member(kAcme, kMember, "bea@example.com", "member");
        fake_.enable_sync();
        fake_.enable_team_vaults();
        fake_.enable_access_grants();
        fake_.publish_account_key(kMember, b64(theirs_.public_key));
        ASSERT_NO_FATAL_FAILURE(ready());
        auto db = state->db.lock();
        (void)team_store::trust_key(*db, kMember, b64(theirs_.public_key));
    }
    // The organisation's inventory vault holding web-1 under kRef.
    void publish_web1() {
        auto s = session();
        auto vault = team_sync::create_vault(s, kAcme, "inventory", std::nullopt);
        ASSERT_TRUE(vault) << vault.error().text();
        inventory_ = *vault;
        team_items::OrgServerData web1;
        web1.name = "web-1";
        web1.host = "web-1.internal";
        web1.port = 22;
        web1.username = "admin";
        web1.protocols = {"ssh"};
        web1.environment = "production";
        web1.group_name = "Web";
        auto db = state->db.lock();
        ASSERT_TRUE(team_sync::write_item(*db, inventory_, kRef, team_items::TeamItem::live(web1)));
    }
    static json input(json changes = json::object()) {
        json in = {{"org_id", kAcme},
                   {"user_id", kMember},
                   {"server_ref", kRef},
                   {"linux_level", "user"},
                   {"account_mode", "created"},
                   {"linux_username", "klv-bea"},
                   {"capabilities", {"terminal", "files"}}};
        for (auto& [k, v] : changes.items())
            if (v.is_null())
                in.erase(k);
            else
                in[k] = v;
        return in;
    }
    std::optional<team_store::TeamVault> access_vault() {
        auto db = state->db.lock();
        auto v = team_store::vault_for(*db, kAcme, "access", std::string(kMember));
        EXPECT_TRUE(v);
        return v ? *v : std::nullopt;
    }
    // Whether the vault holds the item, and whether it is live.
    std::optional<bool> live(const std::string& vault, const std::string& id) {
        auto db = state->db.lock();
        auto row = team_store::item(*db, vault, id);
        EXPECT_TRUE(row);
        if (!row || !*row) return std::nullopt;
        return !(*row)->deleted;
    }
    // Audit entries written so far (equal neighbours are counted in one row).
    std::int64_t audited() {
        std::int64_t n = 0;
        for (const auto& r : audit_rows(*state))
            n += r.count;
        return n;
    }
    std::vector<RecordedRequest> grant_posts() {
        std::vector<RecordedRequest> out;
        for (auto& r : fake_.requests())
            if (r.method == "POST" && r.path == std::string("/v1/orgs/") + kAcme + "/access/grants")
                out.push_back(r);
        return out;
    }

    std::shared_ptr<TunnelManager> tunnels_ = std::make_shared<TunnelManager>();
    AccountKeyPair theirs_ = new_pair();
    std::string inventory_;
};

TEST_F(GrantSave, InputRulesAndKeyRuleRefuseBeforeAnythingIsWritten) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    struct Case {
        const char* name;
        json changes;
        const char* field;
        std::string message;
    };
    // The page's own words for the same rule: whichever refuses first, the operator reads one text.
    const std::string verify(
        "Verify this member's key fingerprint first: root, sudo and existing accounts need a "
        "verified key. A new account at level user does not.");
    const std::vector<Case> cases = {
        {"org id", {{"org_id", "acme"}, {"user_id", "bea"}}, "grant", "org_id must be a UUID"},
        {"user id before server",
         {{"user_id", "bea"}, {"server_ref", "x"}},
         "grant",
         "user_id must be a UUID"},
        {"server ref", {{"server_ref", "web-1"}}, "grant", "server_ref must be a UUID"},
        {"user name",
         {{"linux_username", "Bea"}},
         "grant",
         "a Linux username is 1 to 32 characters: lowercase letters, digits, '_' and '-', "
         "starting with a letter or '_'"},
        {"root mode needs root",
         {{"account_mode", "root"}, {"linux_level", "root"}},
         "grant",
         "the Linux level, account and username do not fit together"},
        {"root level needs root mode",
         {{"linux_level", "root"}},
         "grant",
         "the Linux level, account and username do not fit together"},
        {"created root",
         {{"linux_username", "root"}},
         "grant",
         "the Linux level, account and username do not fit together"},
        {"jit created",
         {{"jit", true}},
         "grant",
         "a just-in-time grant uses an existing account or root"},
        {"capability twice",
         {{"capabilities", {"terminal", "terminal"}}},
         "grant",
         "capabilities must be distinct names from the catalog"},
        {"unknown capability",
         {{"capabilities", {"shell"}}},
         "grant",
         "capabilities must be distinct names from the catalog"},
        {"existing without a verified key",
         {{"account_mode", "existing"}},
         "server_access",
         verify},
        {"sudo without a verified key", {{"linux_level", "sudo"}}, "server_access", verify},
        {"not in the inventory",
         {{"server_ref", "6b6b6b6b-1111-4222-8333-444444444444"}},
         "server_access",
         "that server is not in the organization inventory"},
    };
    const auto audits = audited();
    for (const auto& c : cases) {
        auto got = call("access_grant_save", {{"input", input(c.changes)}});
        ASSERT_FALSE(got.ok) << c.name;
        EXPECT_EQ(got.value["code"], "validation.invalid_value") << c.name;
        EXPECT_EQ(got.value["message"], c.message) << c.name;
        EXPECT_EQ(got.value["context"]["field"], c.field) << c.name;
    }
    EXPECT_TRUE(grant_posts().empty());
    EXPECT_FALSE(access_vault());
    EXPECT_EQ(audited(), audits + static_cast<std::int64_t>(cases.size()));
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"access.grant_save", "failed",
                                                   "validation.invalid_value (server_access)"}));

    // The reader's own refusals name the argument; nothing is audited for them.
    json unknown_level = input();
    unknown_level["linux_level"] = "admin";
    json no_capabilities = input();
    no_capabilities.erase("capabilities");
    const std::vector<std::pair<json, std::string>> unreadable = {
        {unknown_level,
         "invalid args `input` for command `access_grant_save`: unknown variant "
         "`admin`, expected one of `root`, `sudo`, `user`"},
        {no_capabilities,
         "invalid args `input` for command `access_grant_save`: missing field `capabilities`"}};
    for (const auto& [bad, text] : unreadable) {
        auto got = call("access_grant_save", {{"input", bad}});
        ASSERT_FALSE(got.ok);
        EXPECT_EQ(got.value, text);
    }
    EXPECT_EQ(audited(), audits + static_cast<std::int64_t>(cases.size()));
}

TEST_F(GrantSave, SavingMakesTheAccessVaultWritesTheItemsAndRegistersWithoutTheUserName) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    auto saved = call("access_grant_save", {{"input", input()}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    const std::string id = saved.value["grant"]["id"];
    EXPECT_EQ(saved.value["grant"]["status"], "pending");
    EXPECT_TRUE(saved.value["work"].is_null());  // the member announced no key yet
    auto access = access_vault();
    ASSERT_TRUE(access);
    EXPECT_EQ(live(access->vault_id, id), true);
    EXPECT_EQ(live(access->vault_id, kRef), true);
    EXPECT_EQ(live(inventory_, id), true);
    {
        auto db = state->db.lock();
        auto copy =
            team_sync::live_items(*db, access->vault_id, team_items::TeamItemKind::OrgServer);
        ASSERT_TRUE(copy);
        ASSERT_EQ(copy->size(), 1u);
        const auto* server = copy->front().second.get<team_items::OrgServerData>();
        ASSERT_TRUE(server);
        EXPECT_EQ(server->username, "klv-bea");
        EXPECT_FALSE(server->group_name);
        EXPECT_EQ(server->environment, "production");
    }
    const auto posts = grant_posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body,
              fmt::format(R"({{"account_mode":"created","capabilities":["terminal","files"],)"
                          R"("id":"{}","key_verified":false,"linux_level":"user",)"
                          R"("server_ref":"{}","user_id":"{}"}})",
                          id, kRef, kMember));
    const auto rows = audit_rows(*state);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back(),
              (AuditRow{"access.grant_save", "ok",
                        fmt::format("server_ref {} level user mode created capabilities "
                                    "terminal,files",
                                    kRef)}));

    // A verified pin lifts the key rule; a just-in-time grant says so on the wire and waits.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(
            db->exec(fmt::format("UPDATE account_key_pins SET verified_at = "
                                 "'2026-01-01T00:00:00+00:00' WHERE user_id = '{}'",
                                 kMember)));
    }
    auto jit = call("access_grant_save", {{"input", input({{"account_mode", "existing"},
                                                           {"linux_username", "deploy"},
                                                           {"jit", true},
                                                           {"capabilities", json::array()}})}});
    ASSERT_TRUE(jit.ok) << jit.value.dump();
    EXPECT_TRUE(jit.value["work"].is_null());
    const auto body = json::parse(grant_posts().back().body);
    EXPECT_EQ(body["jit"], true);
    EXPECT_EQ(body["key_verified"], true);
    EXPECT_EQ(grant_posts().back().body.find("deploy"), std::string::npos);
    EXPECT_EQ(
        audit_rows(*state).back().detail,
        fmt::format("server_ref {} level user mode existing capabilities  just-in-time", kRef));
}

TEST_F(GrantSave, ARefusedRegistrationLeavesTombstonesAndOneFailedEntry) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    fake_.script("POST", std::string("/v1/orgs/") + kAcme + "/access/grants",
                 {.status = 409, .body = R"({"error":{"code":"grant_limit"}})"});
    const auto audits = audited();
    auto refused = call("access_grant_save", {{"input", input()}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["message"], "The account service refused the request (grant_limit).");
    EXPECT_EQ(refused.value["context"]["code"], "grant_limit");
    const std::string id = json::parse(grant_posts().at(0).body)["id"];
    auto access = access_vault();
    ASSERT_TRUE(access);
    EXPECT_EQ(live(access->vault_id, id), false);
    EXPECT_EQ(live(access->vault_id, kRef), false);
    EXPECT_EQ(live(inventory_, id), false);
    EXPECT_EQ(audited(), audits + 1);
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"access.grant_save", "failed",
                                                   "validation.invalid_value (server_access)"}));

    fake_.script("POST", std::string("/v1/orgs/") + kAcme + "/access/grants",
                 {.status = 200, .body = R"({"ok":true})"});
    auto malformed = call("access_grant_save", {{"input", input()}});
    ASSERT_FALSE(malformed.ok);
    EXPECT_EQ(malformed.value["message"], "the grant came back malformed");
    EXPECT_EQ(malformed.value["code"], "validation.invalid_value");
    EXPECT_EQ(malformed.value["context"]["field"], "server_access");
    EXPECT_EQ(audit_rows(*state).back().detail, "validation.invalid_value (server_access)");
}

TEST_F(GrantSave, ALocalWriteFailureIsInternalWithItsCauseInTheLogAndNothingRegistered) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    {
        auto db = state->db.lock();
        ASSERT_TRUE(
            db->exec("CREATE TRIGGER refuse_items BEFORE INSERT ON team_vault_items "
                     "BEGIN SELECT RAISE(ABORT, 'the disk refused the item'); END"));
    }
    ScopedLog log;
    auto failed = call("access_grant_save", {{"input", input()}});
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.code(), "internal.unexpected");
    EXPECT_EQ(failed.value["message"], "An unexpected internal error occurred.");
    EXPECT_EQ(failed.text.find("disk refused"), std::string::npos);
    EXPECT_EQ(log.count("the disk refused the item"), 1u);
    EXPECT_TRUE(grant_posts().empty());
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"access.grant_save", "failed", "internal.unexpected"}));
}

// Counts the runs it is asked for and refuses them all: these tests are about what is worked.
struct NoSsh final : team_access::ScriptRunner {
    mutable int runs = 0;
    Result<models::CommandOutput> run(const models::Server&, std::string_view) const override {
        ++runs;
        return fail("no ssh here");
    }
};

// Answers every run as the access script does when it made the account, or refuses to connect.
struct ScriptRuns final : team_access::ScriptRunner {
    bool connects = true;
    mutable int runs = 0;
    Result<models::CommandOutput> run(const models::Server&, std::string_view) const override {
        ++runs;
        if (!connects) return fail("connection refused");
        return models::CommandOutput{"KLV_OK user=klv-bea uid=1001 created=1 fingerprint=\n", "", 0,
                                     true};
    }
};

// A member who announced a key gets the account in the same save: the work pass runs for this one
// grant and its outcome is the reply's. A pass that fails leaves the grant saved, registered and
// audited, and audits the save's failure beside it.
TEST_F(GrantSave, AnAnnouncedMemberIsProvisionedAtOnceAndAFailedPassIsAuditedToo) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    constexpr const char* key =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHJFXqhXf3rpScQbuhGG09gO9nsLvqz+jiSrj5pAHYsM";
    const std::string print = server_access::fingerprint(key).value();
    // The member's access vault with the key the member published there, the same fingerprint
    // announced to the service, and web-1 as a server of this device.
    fake_.add_account({kMember, "bea@example.com", {{"tok-bea", "dev-bea"}}});
    auto bea = SyncClient::make(fake_.origin(), "tok-bea");
    ASSERT_TRUE(bea);
    ASSERT_TRUE(bea->org_request("PUT", std::string("/v1/orgs/") + kAcme + "/access/my-key",
                                 json{{"fingerprint", print}}));
    {
        auto s = session();
        auto access = team_sync::create_vault(s, kAcme, "access", std::string(kMember));
        ASSERT_TRUE(access) << access.error().text();
        auto db = state->db.lock();
        ASSERT_TRUE(team_sync::write_item(
            *db, *access, uuid_v4(),
            team_items::TeamItem::live(team_items::MemberKeyData{key, print})));
        models::ServerInput web1;
        web1.name = "web-1";
        web1.host = "web-1.internal";
        web1.port = 22;
        web1.username = "admin";
        web1.protocols = {"ssh"};
        web1.auth_type = "agent";
        auto server = database::upsert_server(*db, web1);
        ASSERT_TRUE(server) << server.error().display();
        ASSERT_TRUE(team_store::link_inventory(*db, kAcme, kRef, *server));
    }
    // The service fails its lease route while `troubled` is set.
    std::atomic<bool> troubled{false};
    fake_.rewrite("POST", "/v1/orgs/[^/]+/access/grants/[^/]+/lease",
                  [&](const RecordedRequest&, ScriptedReply& reply) {
                      if (troubled)
                          reply = ScriptedReply{503, {}, R"({"error":{"code":"unavailable"}})"};
                  });

    struct Case {
        const char* name;
        bool connects;
        bool troubled;
        const char* outcome;    // of the work; nullptr: the save fails
        const char* provision;  // the access.provision entry; nullptr: none
        const char* status;     // the grant's at the service afterwards
    };
    const Case cases[] = {
        {"provisioned", true, false, "ok", "ok", "provisioned"},
        {"the server cannot be reached", false, false, "failed", "failed", "pending"},
        {"the service fails the lease", true, true, nullptr, nullptr, "pending"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptRuns runner;
        runner.connects = c.connects;
        troubled = c.troubled;
        const auto before = audit_rows(*state).size();
        auto in = records::read<team_access::GrantInput>(input().dump());
        ASSERT_TRUE(in);
        auto saved = commands::access::access_grant_save(*state, *in, runner);
        troubled = false;
        const std::string id = json::parse(grant_posts().back().body)["id"];
        EXPECT_EQ(fake_.grant(id)["status"], c.status);
        auto rows = audit_rows(*state);
        rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().action, "access.grant_save");
        EXPECT_EQ(rows.front().outcome, "ok");
        EXPECT_EQ(rows.front().target, id);
        if (c.outcome) {
            ASSERT_TRUE(saved) << saved.error().message();
            ASSERT_TRUE(saved->work);
            EXPECT_EQ(saved->work->grant_id, id);
            EXPECT_EQ(saved->work->op, "provision");
            EXPECT_EQ(saved->work->outcome, c.outcome);
            EXPECT_EQ(runner.runs, 1);
            ASSERT_EQ(rows.size(), 2u);
            EXPECT_EQ(rows[1].action, "access.provision");
            EXPECT_EQ(rows[1].outcome, c.provision);
            continue;
        }
        ASSERT_FALSE(saved);
        EXPECT_EQ(runner.runs, 0);
        // Saved and registered: the grant's items stay for the next pass to provision.
        auto access = access_vault();
        ASSERT_TRUE(access);
        EXPECT_EQ(live(access->vault_id, id), true);
        EXPECT_EQ(live(inventory_, id), true);
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1].action, "access.grant_save");
        EXPECT_EQ(rows[1].outcome, "failed");
        EXPECT_EQ(rows[1].target, kRef);
    }
}

TEST_F(GrantSave, WorkRunTakesTheGrantIdInAnySpellingAndLosesItsListWhenTheSyncFails) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    auto saved = call("access_grant_save", {{"input", input()}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    const std::string id = saved.value["grant"]["id"];
    std::string upper = id;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

    auto bad = call("access_work_run", {{"grantId", "grant-1"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["message"], "grant_id must be a UUID");
    EXPECT_EQ(bad.value["context"]["field"], "grant_id");

    const NoSsh runner;
    for (const auto& spelling : {id, upper, "{" + id + "}"}) {
        auto work = commands::access::access_work_run(*state, spelling, runner);
        ASSERT_TRUE(work) << spelling << ": " << work.error().message();
        ASSERT_EQ(work->size(), 1u) << spelling;
        EXPECT_EQ(work->front().grant_id, id);
        EXPECT_EQ(work->front().op, "provision");
    }
    auto other = commands::access::access_work_run(*state, std::string(kRef), runner);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
    EXPECT_EQ(runner.runs, 0);  // the member announced no key: nothing reaches a server

    fake_.script("GET", "/v1/sync/vaults", {.status = 503, .body = R"({"error":{"code":"down"}})"});
    fake_.clear_requests();
    auto lost = commands::access::access_work_run(*state, std::nullopt, runner);
    EXPECT_FALSE(lost);
    const auto seen = fake_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().path, "/v1/sync/vaults");  // the pass ran; its sync failed
}

TEST_F(GrantSave, RevocationsSendTheChoiceRecordTheArchiveFlagAndAuditOnce) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    auto saved = call("access_grant_save", {{"input", input()}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    const std::string id = saved.value["grant"]["id"];
    const std::string org = std::string("/v1/orgs/") + kAcme;
    const auto archived = [&] {
        auto db = state->db.lock();
        auto items = team_sync::live_items(*db, inventory_, team_items::TeamItemKind::AccessGrant);
        EXPECT_TRUE(items);
        for (const auto& [item_id, item] : *items)
            if (item_id == id) return item.get<team_items::AccessGrantData>()->archive_home;
        return false;
    };

    // The argument readers: both forms of the choice, anything else refused before the command.
    const json base = {{"orgId", kAcme}, {"grantId", id}, {"version", 1}, {"archiveHome", true}};
    for (const json& mode : {json("wipe"), json{{"lock", 1}}, json::object(), json(3)}) {
        json args = base;
        args["mode"] = mode;
        auto got = call("access_grant_revoke", args);
        ASSERT_FALSE(got.ok) << mode.dump();
        EXPECT_TRUE(got.value.is_string() &&
                    got.value.get<std::string>().find("`mode`") != std::string::npos)
            << got.text;
    }
    const auto audits = audited();
    struct Refusal {
        const char* command;
        json args;
        const char* field;
    };
    const Refusal refusals[] = {
        {"access_grant_revoke",
         {{"orgId", kAcme},
          {"grantId", "g-1"},
          {"version", 1},
          {"mode", "lock"},
          {"archiveHome", false}},
         "grant_id"},
        {"access_member_remove",
         {{"orgId", "acme"}, {"userId", "bea"}, {"revokeMode", "lock"}},
         "user_id"},
        {"access_revoke_all", {{"orgId", "acme"}}, "org_id"},
    };
    for (const auto& r : refusals) {
        auto got = call(r.command, r.args);
        ASSERT_FALSE(got.ok) << r.command;
        EXPECT_EQ(got.value["context"]["field"], r.field) << r.command;
    }
    EXPECT_EQ(audited(), audits + 3);

    // A stale version: the archive choice is already written (and synced), the entry failed.
    json stale = base;
    stale["mode"] = "delete";
    stale["version"] = 5;
    auto refused = call("access_grant_revoke", stale);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["context"]["code"], "grant_version");
    EXPECT_TRUE(archived());
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"access.revoke", "failed",
                        "requested delete · validation.invalid_value (server_access)"}));

    // Lock with archiveHome records no archive; the body is mode then version.
    json lock = base;
    lock["mode"] = json{{"lock", nullptr}};
    auto revoked = call("access_grant_revoke", lock);
    ASSERT_TRUE(revoked.ok) << revoked.value.dump();
    EXPECT_FALSE(archived());
    EXPECT_EQ(revoked.value["response"]["grant"]["status"], "revoking");
    EXPECT_TRUE(revoked.value["work"].is_array());
    // The body of the latest request to that target.
    const auto sent = [&](const std::string& method, const std::string& target) {
        std::optional<std::string> body;
        for (const auto& r : fake_.requests())
            if (r.method == method && r.target == target) body = r.body;
        return body;
    };
    EXPECT_EQ(sent("POST", org + "/access/grants/" + id + "/revoke"),
              R"({"mode":"lock","version":1})");
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"access.revoke", "ok", "requested lock"}));

    auto all = call("access_revoke_all", {{"orgId", kAcme}});
    ASSERT_TRUE(all.ok) << all.value.dump();
    EXPECT_EQ(sent("POST", org + "/access/grants/revoke-all"), "");
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"access.revoke", "ok", "requested revoke all"}));

    auto removed = call("access_member_remove",
                        {{"orgId", kAcme}, {"userId", kMember}, {"revokeMode", "delete"}});
    ASSERT_TRUE(removed.ok) << removed.value.dump();
    EXPECT_EQ(sent("DELETE", org + "/members/" + kMember + "?revoke_mode=delete"), "");
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"access.revoke", "ok", "member removed, delete"}));
}

TEST_F(GrantSave, RequestsListReasonsFromTheMembersVaultAndDecisionsAreAudited) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    fake_.add_account({kMember, "bea@example.com", {{"tok-bea", "dev-bea"}}});
    auto saved = call("access_grant_save", {{"input", input()}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    const std::string grant = saved.value["grant"]["id"];
    const std::string first = "7a7a7a7a-1111-4222-8333-444444444444";
    const std::string second = "8b8b8b8b-1111-4222-8333-444444444444";
    auto bea = SyncClient::make(fake_.origin(), "tok-bea");
    ASSERT_TRUE(bea);
    for (const auto& id : {first, second})
        ASSERT_TRUE(
            bea->org_request("POST", std::string("/v1/orgs/") + kAcme + "/access/requests",
                             json{{"duration_minutes", 30}, {"grant_id", grant}, {"id", id}}));
    auto access = access_vault();
    ASSERT_TRUE(access);
    {
        auto db = state->db.lock();
        // The reason of the first; the second's item names another grant, so it does not count.
        ASSERT_TRUE(team_sync::write_item(*db, access->vault_id, first,
                                          team_items::TeamItem::live(team_items::AccessRequestData{
                                              grant, "deploy hotfix", 30, ""})));
        ASSERT_TRUE(team_sync::write_item(*db, access->vault_id, second,
                                          team_items::TeamItem::live(team_items::AccessRequestData{
                                              kRef, "other grant", 30, ""})));
    }
    auto listed = call("access_requests_list", {{"orgId", kAcme}});
    ASSERT_TRUE(listed.ok) << listed.value.dump();
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0]["reason"], "deploy hotfix");
    EXPECT_EQ(listed.value[0]["status"], "pending");
    EXPECT_TRUE(listed.value[1].contains("reason"));
    EXPECT_TRUE(listed.value[1]["reason"].is_null());

    const auto audits = audited();
    auto bad = call("access_request_decide",
                    {{"orgId", kAcme}, {"requestId", "request-1"}, {"approve", true}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["message"], "request_id must be a UUID");
    EXPECT_EQ(bad.value["context"]["field"], "server_access");
    EXPECT_EQ(audited(), audits);

    auto denied = call("access_request_decide",
                       {{"orgId", kAcme}, {"requestId", second}, {"approve", false}});
    ASSERT_TRUE(denied.ok) << denied.value.dump();
    EXPECT_EQ(denied.value["work"], json::array());
    // The reply names no grant; the log keeps the detail without its trailing space.
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"access.request_decide", "ok", "deny grant"}));

    std::string upper = first;
    for (auto& ch : upper)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto approved =
        call("access_request_decide", {{"orgId", kAcme}, {"requestId", upper}, {"approve", true}});
    ASSERT_TRUE(approved.ok) << approved.value.dump();
    EXPECT_EQ(approved.value["response"]["grant"]["id"], grant);
    ASSERT_EQ(approved.value["work"].size(), 1u);
    EXPECT_EQ(approved.value["work"][0]["grant_id"], grant);
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"access.request_decide", "ok", "approve grant " + grant}));
    EXPECT_EQ(fake_.access_requests(kAcme)[0]["status"], "approved");

    auto again =
        call("access_request_decide", {{"orgId", kAcme}, {"requestId", first}, {"approve", true}});
    ASSERT_FALSE(again.ok);
    EXPECT_EQ(again.value["context"]["code"], "request_decided");
    EXPECT_EQ(audit_rows(*state).back(), (AuditRow{"access.request_decide", "failed", "approve"}));
}

TEST_F(GrantSave, ARefusedRequestKeepsTheEarlierOneAndItsReason) {
    // This device's own access vault, and a grant of this user at the service.
    auto s = session();
    auto made = team_sync::create_vault(s, kAcme, "access", std::string(kUserId));
    ASSERT_TRUE(made) << made.error().text();
    const std::string grant = "9c9c9c9c-1111-4222-8333-444444444444";
    fake_.add_grant(kAcme,
                    {{"id", grant}, {"user_id", kUserId}, {"server_ref", kRef}, {"jit", true}});
    const auto ask = [&](json minutes, std::string reason) {
        return call("access_request_create", {{"orgId", kAcme},
                                              {"grantId", grant},
                                              {"durationMinutes", minutes},
                                              {"reason", reason}});
    };
    const auto live_reasons = [&] {
        std::vector<std::string> out;
        auto db = state->db.lock();
        auto items = team_sync::live_items(*db, *made, team_items::TeamItemKind::AccessRequest);
        EXPECT_TRUE(items);
        for (const auto& [id, item] : *items)
            out.push_back(item.get<team_items::AccessRequestData>()->reason);
        return out;
    };
    std::string many;
    for (int i = 0; i < 501; ++i)
        many += "é";
    const std::vector<std::tuple<json, std::string, const char*>> refused = {
        {14, "x", "ask for 15 minutes to 24 hours"},
        {1441, "x", "ask for 15 minutes to 24 hours"},
        {30, " \u00a0\t", "give a reason of at most 500 characters"},
        {30, many, "give a reason of at most 500 characters"},
    };
    for (const auto& [minutes, reason, message] : refused) {
        auto got = ask(minutes, reason);
        ASSERT_FALSE(got.ok);
        EXPECT_EQ(got.value["message"], message) << minutes;
    }
    EXPECT_TRUE(fake_.access_requests(kAcme).empty());

    auto first = ask(15, "  deploy hotfix \n");
    ASSERT_TRUE(first.ok) << first.value.dump();
    EXPECT_EQ(first.value["status"], "pending");
    EXPECT_EQ(live_reasons(), std::vector<std::string>{"deploy hotfix"});
    const auto body = fake_.requests();
    for (const auto& r : body)
        EXPECT_EQ(r.body.find("deploy hotfix"), std::string::npos) << r.target;

    fake_.refuse_next_request(409, "request_limit", 4);
    auto limited = ask(1440, "a longer window");
    ASSERT_FALSE(limited.ok);
    EXPECT_EQ(limited.value["context"]["code"], "request_limit");
    EXPECT_EQ(limited.value["context"]["max_hours"], "4");
    EXPECT_EQ(live_reasons(), std::vector<std::string>{"deploy hotfix"});
    EXPECT_EQ(audit_rows(*state).back().outcome, "failed");

    many.pop_back();
    many.pop_back();
    auto next = ask(60, many);
    ASSERT_TRUE(next.ok) << next.value.dump();
    EXPECT_EQ(live_reasons(), std::vector<std::string>{many});
    EXPECT_EQ(fake_.access_requests(kAcme).size(), 2u);
}

TEST_F(GrantSave, ARequestNeedsTheAccessVaultMasksKnownSecretsAndAnswersNullWithoutARequest) {
    const std::string grant = "9c9c9c9c-1111-4222-8333-444444444444";
    const auto ask = [&](const std::string& id, std::string reason) {
        return call(
            "access_request_create",
            {{"orgId", kAcme}, {"grantId", id}, {"durationMinutes", 30}, {"reason", reason}});
    };
    // The memberships come first: with the service down, a bad grant id is not the answer.
    fake_.script("GET", "/v1/orgs", {.status = 403, .body = R"({"error":{"code":"suspended"}})"});
    auto down = ask("grant-1", "x");
    ASSERT_FALSE(down.ok);
    EXPECT_EQ(down.value["context"]["code"], "suspended");
    auto bad = ask("grant-1", "x");
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.value["message"], "grant_id must be a UUID");
    auto no_vault = ask(grant, "x");
    ASSERT_FALSE(no_vault.ok);
    EXPECT_EQ(no_vault.value["message"],
              "your organization access has not reached this device yet; sync and try again");
    EXPECT_TRUE(fake_.access_requests(kAcme).empty());

    auto s = session();
    auto made = team_sync::create_vault(s, kAcme, "access", std::string(kUserId));
    ASSERT_TRUE(made) << made.error().text();
    fake_.add_grant(kAcme,
                    {{"id", grant}, {"user_id", kUserId}, {"server_ref", kRef}, {"jit", true}});
    redaction::register_secret("hunter2-the-password");
    fake_.script("POST", std::string("/v1/orgs/") + kAcme + "/access/requests",
                 {.status = 201, .body = R"({"accepted":true})"});
    auto sent = ask(grant, "I typed hunter2-the-password by mistake");
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_TRUE(sent.value.is_null());
    auto db = state->db.lock();
    auto items = team_sync::live_items(*db, *made, team_items::TeamItemKind::AccessRequest);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().second.get<team_items::AccessRequestData>()->reason,
              "I typed •••••• by mistake");
}

TEST_F(GrantSave, OnlyAdministratorsDecideAndAnApprovalNamingNoGrantRunsNoWork) {
    const char* beta = "1c8d4d2f-62b5-4b5c-8e1f-3a1b7c2d0e22";
    fake_.add_org(beta, "Beta");
    fake_.set_member(beta, kUserId, "ops@example.com", "member");
    const std::string request = "7a7a7a7a-1111-4222-8333-444444444444";
    const auto audits = audited();
    auto member = call("access_request_decide",
                       {{"orgId", beta}, {"requestId", "not-a-request"}, {"approve", true}});
    ASSERT_FALSE(member.ok);
    EXPECT_EQ(member.value["message"], "Only owners and admins manage the organization's servers.");
    EXPECT_EQ(audited(), audits);

    fake_.script("POST",
                 std::string("/v1/orgs/") + kAcme + "/access/requests/" + request + "/decide",
                 {.status = 200, .body = R"({"request":{"status":"approved"}})"});
    const NoSsh runner;
    auto approved = commands::access::access_request_decide(*state, kAcme, request, true, runner);
    ASSERT_TRUE(approved) << approved.error().message();
    EXPECT_TRUE(approved->work.empty());
    EXPECT_EQ(runner.runs, 0);
    EXPECT_EQ(audit_rows(*state).back(),
              (AuditRow{"access.request_decide", "ok", "approve grant"}));
}

TEST_F(GrantSave, LockedAccessCommandsDoNothing) {
    ASSERT_NO_FATAL_FAILURE(publish_web1());
    fake_.clear_requests();
    set_locked(*state, true);
    const auto audits = audited();
    const std::string some = "9c9c9c9c-1111-4222-8333-444444444444";
    const std::pair<const char*, json> calls[] = {
        {"access_grant_save", {{"input", input()}}},
        {"access_work_run", json::object()},
        {"access_grant_revoke",
         {{"orgId", kAcme},
          {"grantId", some},
          {"version", 1},
          {"mode", "delete"},
          {"archiveHome", true}}},
        {"access_revoke_all", {{"orgId", kAcme}}},
        {"access_member_remove", {{"orgId", kAcme}, {"userId", kMember}, {"revokeMode", "lock"}}},
        {"access_request_create",
         {{"orgId", kAcme}, {"grantId", some}, {"durationMinutes", 30}, {"reason", "x"}}},
        {"access_requests_list", {{"orgId", kAcme}}},
        {"access_request_decide", {{"orgId", kAcme}, {"requestId", some}, {"approve", true}}},
        {"access_inventory_add", {{"orgId", kAcme}, {"serverId", some}}},
        {"access_inventory_link", {{"orgId", kAcme}, {"serverRef", kRef}, {"serverId", some}}},
        {"access_inventory_unlink", {{"orgId", kAcme}, {"serverRef", kRef}}},
        {"access_inventory_remove", {{"orgId", kAcme}, {"serverRef", kRef}}},
        {"access_server_accounts", {{"serverId", some}}},
        {"access_grant_accounts", {{"orgId", kAcme}}},
    };
    for (bool direct : {false, true})
        for (const auto& [name, args] : calls) {
            auto got = call(name, args, direct);
            EXPECT_FALSE(got.ok) << name;
            EXPECT_EQ(got.value["code"], "app.locked") << name << ": " << got.text;
        }
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_EQ(audited(), audits);
    EXPECT_FALSE(access_vault());
}

}  // namespace
}  // namespace klv::test
