// The effective policy with its checks and organisation grants (from a signed account document
// in a real SQLite file), and the status. The catalogue and the machine policy file have their
// cases in tests/policy/catalog/ and tests/policy/managed_preset/.

#include <gtest/gtest.h>

#include <filesystem>

#include "account/commercial_client.hpp"
#include "policy/catalog/catalog.hpp"
#include "policy/effective.hpp"
#include "policy/managed_preset/managed_preset.hpp"
#include "policy/status.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "support/org_policy.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;
using policy::EffectivePolicy;
using policy::Organization;
using policy::PolicySource;

Organization org_with(json policies, std::optional<std::string> team_role = std::nullopt) {
    Organization org;
    org.id = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    org.name = "Acme";
    org.role = "member";
    if (team_role) org.team = {{"6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b", "Ops", *team_role}};
    for (auto it = policies.begin(); it != policies.end(); ++it)
        org.policies[it.key()] = it.value();
    return org;
}

const managed_preset::ManagedPreset kNoMachine{};

// ---- effective policy -----------------------------------------------------------------------

TEST(PolicyEffective, DefaultsWithoutOrganisation) {
    auto p = EffectivePolicy::from_organization(std::nullopt, kNoMachine);
    EXPECT_EQ(p.map().size(), 35u);
    for (const auto& [key, entry] : p.map()) {
        EXPECT_EQ(entry.source, PolicySource::default_) << key;
        EXPECT_TRUE(p.require(key)) << key;  // restrictive switches off are no refusal
    }
    EXPECT_FALSE(p.retention_cap_days());
    EXPECT_TRUE(p.allows("access.environments"));
    EXPECT_FALSE(p.requires_("access.environments"));
    EXPECT_EQ(p.runbook_approval(), policy::RunbookApproval::off);
}

TEST(PolicyEffective, OrganisationValuesViewerCapAndBadValues) {
    auto bad =
        EffectivePolicy::from_organization(org_with({{"transfers.upload", "no"}}), kNoMachine);
    EXPECT_EQ(bad.entry("transfers.upload")->source, PolicySource::default_);
    EXPECT_TRUE(bad.require("transfers.upload"));

    auto viewer =
        EffectivePolicy::from_organization(org_with(json::object(), "viewer"), kNoMachine);
    for (const char* key :
         {"transfers.upload", "tunnels.local", "tunnels.remote", "tunnels.dynamic",
          "execution.remote_commands", "execution.runbooks", "execution.multi_host",
          "execution.scheduled_runbooks", "servers.edit"}) {
        EXPECT_EQ(viewer.entry(key)->source, PolicySource::role) << key;
        EXPECT_FALSE(viewer.allows(key)) << key;
    }
    auto refused = viewer.require("servers.edit");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "policy.denied");
    EXPECT_EQ(refused.error().message(),
              "Blocked by your organization's policy: Editing the server inventory. Contact your "
              "organization admin.");
    EXPECT_EQ(refused.error().context(), (DomainError::Context{{"policy", "servers.edit"}}));

    auto set = EffectivePolicy::from_organization(org_with({{"servers.edit", false}}, "viewer"),
                                                  kNoMachine);
    EXPECT_EQ(set.entry("servers.edit")->source, PolicySource::organization);
}

TEST(PolicyEffective, MachineFileSwitchesProtocolsOffOnly) {
    managed_preset::ManagedPreset machine;
    machine.allowed_protocols = std::vector<std::string>{"ssh"};
    auto p = EffectivePolicy::from_organization(
        org_with({{"protocols.sftp", true}, {"protocols.ssh", false}}), machine);
    EXPECT_EQ(p.entry("protocols.sftp")->source, PolicySource::machine);
    EXPECT_EQ(p.entry("protocols.ssh")->source, PolicySource::organization);
    auto refused = p.require("protocols.sftp");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Blocked by your administrator on this computer: SFTP file access.");
    EXPECT_EQ(refused.error().context(),
              (DomainError::Context{{"policy", "protocols.sftp"}, {"source", "machine"}}));
}

TEST(PolicyEffective, EnvironmentsAndBastions) {
    auto only_prod = EffectivePolicy::from_organization(
        org_with({{"access.environments", {"production"}}}), kNoMachine);
    models::Server server;
    server.environment = "dev";
    auto r = only_prod.require_server(server, {"protocols.ssh"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "Blocked by your organization's policy: Access to development servers. Contact your "
              "organization admin.");
    EXPECT_EQ(r.error().context().at("environment"), "dev");
    EXPECT_EQ(r.error().context().at("policy"), "access.environments");

    server.environment = "production";
    models::Server bastion;
    bastion.environment = "staging";
    server.route.push_back({bastion});
    auto via = only_prod.require_server(server, {"protocols.sftp", "transfers.upload"});
    ASSERT_FALSE(via);
    EXPECT_EQ(via.error().context().at("environment"), "staging");
    EXPECT_TRUE(only_prod.require_server(server, {"protocols.rdp"}));  // bastions only for SSH
    // The legacy jump host has no profile of its own (it carries the server's environment only
    // because the loader copies it): it is not checked as a bastion.
    server.route = {models::RouteHop::from_legacy(bastion)};
    EXPECT_TRUE(only_prod.require_server(server, {"protocols.sftp", "transfers.upload"}));

    auto none = EffectivePolicy::from_organization(
        org_with({{"access.environments", json::array()}}), kNoMachine);
    server.environment = "";
    server.route.clear();
    auto empty = none.require_server(server, {});
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message().find("Access to  servers"), std::string::npos);
}

TEST(PolicyEffective, RetentionCapsAndTunnelKinds) {
    auto both = EffectivePolicy::from_organization(
        org_with({{"recordings.retention_days", 30}, {"history.retention_days", 7}}), kNoMachine);
    EXPECT_EQ(both.recording_retention_cap_days(), 7u);
    EXPECT_EQ(both.retention_cap_days(), 7u);
    auto rec = EffectivePolicy::from_organization(org_with({{"recordings.retention_days", 30}}),
                                                  kNoMachine);
    EXPECT_EQ(rec.recording_retention_cap_days(), 30u);
    EXPECT_EQ(policy::tunnel_permission("dynamic"), "tunnels.dynamic");
    EXPECT_FALSE(policy::tunnel_permission("socks"));
}

TEST(PolicyEffective, OrganisationRecordChecks) {
    struct Case {
        std::function<void(Organization&)> change;
        const char* error;
    };
    const Case cases[] = {
        {[](Organization& o) { o.id = "not-a-uuid"; }, "organization id must be a UUID"},
        {[](Organization& o) { o.name = "   "; },
         "organization name must be 1 to 80 printable characters"},
        {[](Organization& o) { o.name = std::string(81, 'n'); },
         "organization name must be 1 to 80 printable characters"},
        {[](Organization& o) { o.name = "A\x01"; },
         "organization name must be 1 to 80 printable characters"},
        {[](Organization& o) { o.team->name = std::string(61, 't'); },
         "team name must be 1 to 60 printable characters"},
        {[](Organization& o) { o.team->id = "x"; }, "team id must be a UUID"},
        {[](Organization& o) { o.policy_version = "v 1"; },
         "policy_version must be 1 to 128 visible ASCII characters"},
        {[](Organization& o) { o.policies["history.retention_days"] = 0; },
         "policy history.retention_days: expected null or a whole number of days in 1..=3650"},
        {[](Organization& o) { o.policies["unknown.key"] = "x"; }, nullptr},
        {[](Organization& o) { o.name = std::string(80, 'n'); }, nullptr},
    };
    for (const Case& c : cases) {
        Organization org = org_with(json::object(), "member");
        c.change(org);
        auto problem = policy::validate_organization(org);
        if (c.error)
            EXPECT_EQ(problem, c.error);
        else
            EXPECT_FALSE(problem);
    }
}

// ---- signed account document and grants -----------------------------------------------------

class SignedAccount : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = database::open(dir.path());
        ASSERT_TRUE(opened) << opened.error().display();
        db = std::move(*opened);
    }

    void store_document(const json& extra, bool tamper = false) {
        std::string envelope =
            mint_envelope(org.claims(db, extra).dump(), account::kDocumentType, org.key());
        if (tamper)
            envelope[envelope.size() - 3] = envelope[envelope.size() - 3] == 'A' ? 'B' : 'A';
        ASSERT_TRUE(database::commercial_value_set(db, account::kDocumentKey, envelope));
    }
    json organisation(json policies = json::object()) {
        json o = OrgPolicy::organization(policies);
        o["policy_version"] = "v7";
        return o;
    }
    void add_server(const std::string& id, std::optional<std::string> grant) {
        auto st = db.prepare(
            "INSERT INTO servers (id, name, host, username, environment, group_name, created_at, "
            "updated_at, org_id, org_grant_id) VALUES (?1, 'n', 'h', 'u', 'production', 'Acme "
            "Corp', "
            "'now', 'now', 'org', ?2)");
        ASSERT_TRUE(st) << st.error().display();
        ASSERT_TRUE(st->bind(1, id));
        ASSERT_TRUE(st->bind(2, grant));
        auto ran = st->run();
        ASSERT_TRUE(ran) << ran.error().display();
    }
    static json grant(std::string id, std::string status, json more = json::object()) {
        json g = {{"id", std::move(id)},
                  {"org_id", kOrgId},
                  {"server_ref", "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"},
                  {"linux_level", "user"},
                  {"status", std::move(status)}};
        for (const auto& [k, v] : more.items())
            g[k] = v;
        return g;
    }

    OrgPolicy org;
    TempDir dir;
    sqlite::Connection db;
};

constexpr const char* kGrant1 = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kGrant2 = "2c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

TEST_F(SignedAccount, OnlyAVerifiedDocumentWithACheckedOrganisationApplies) {
    EXPECT_FALSE(policy::applying_organization(db));
    store_document({{"organization", organisation()}}, true);
    EXPECT_FALSE(policy::applying_organization(db)) << "tampered signature";
    store_document({{"organization", organisation({{"history.retention_days", 0}})}});
    EXPECT_FALSE(policy::applying_organization(db)) << "record fails its check";
    store_document({{"organization", organisation({{"history.retention_days", 60}})}});
    ASSERT_TRUE(policy::applying_organization(db));
    EXPECT_EQ(policy::retention_cap_days(db), 60u);
    auto denied = policy::require_policy(db, "servers.edit");
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().context().at("policy"), "servers.edit");
}

TEST_F(SignedAccount, GrantsDecideAccessToOrganisationServers) {
    add_server("plain", std::nullopt);
    add_server("granted", kGrant1);
    models::Server plain;
    plain.id = "plain";
    models::Server granted;
    granted.id = "granted";
    granted.group_name = "Acme Corp";
    EXPECT_TRUE(policy::require_grant(db, plain, policy::GrantCapability::Files));
    auto no_claim = policy::require_grant(db, granted, policy::GrantCapability::Any);
    ASSERT_FALSE(no_claim);
    EXPECT_EQ(no_claim.error().context().at("policy"), "grant.access");
    EXPECT_NE(no_claim.error().message().find("Acme Corp no longer grants you"), std::string::npos);

    struct Case {
        json grant;
        policy::GrantCapability capability;
        const char* key;  // nullptr: allowed
        const char* message;
    };
    const Case cases[] = {
        {grant(kGrant1, "provisioned", {{"capabilities", {"files"}}}),
         policy::GrantCapability::Files, nullptr, ""},
        {grant(kGrant1, "provisioned", {{"capabilities", {"files"}}}),
         policy::GrantCapability::Terminal, "grant.terminal",
         "Granted by Acme Corp without terminal access; ask an organization admin."},
        {grant(kGrant1, "pending", {{"expires_at", "2000-01-01T00:00:00Z"}}),
         policy::GrantCapability::Any, "grant.expired",
         "Access ended: your time-limited access from Acme Corp is over. Request access again "
         "under Organization > Your access."},
        // An expiry that is no RFC 3339 date-time refuses the whole claim.
        {grant(kGrant1, "provisioned", {{"expires_at", "tomorrow"}}), policy::GrantCapability::Any,
         "grant.access", nullptr},
        {grant(kGrant1, "pending"), policy::GrantCapability::Any, "grant.status",
         "Waiting for access: Acme Corp is still setting up your account on this server."},
        {grant(kGrant1, "revoking"), policy::GrantCapability::Any, "grant.status",
         "Access ended: Acme Corp is taking your access to this server away."},
        {grant(kGrant2, "provisioned"), policy::GrantCapability::Any, "grant.access", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.grant.dump());
        store_document({{"server_access", {{"version", "1"}, {"grants", {c.grant}}}}});
        auto r = policy::require_grant(db, granted, c.capability);
        if (!c.key) {
            EXPECT_TRUE(r);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code(), "policy.denied");
        EXPECT_EQ(r.error().context().at("policy"), c.key);
        if (c.message) {
            EXPECT_EQ(r.error().message(), c.message);
        }
    }
}

// A document the service stops replacing grants nothing once its time is over, but its
// organisation's restrictions keep applying.
TEST_F(SignedAccount, ExpiredOrNotYetValidDocumentGrantsNothingButStillRestricts) {
    add_server("granted", kGrant1);
    models::Server granted;
    granted.id = "granted";
    granted.group_name = "Acme Corp";
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    const json access = {{"version", "1"}, {"grants", {grant(kGrant1, "provisioned")}}};
    struct Case {
        const char* name;
        json times;
        bool grants;
    };
    const Case cases[] = {
        {"no expiry", json::object(), true},
        {"expired within the slack", {{"issued_at", now - 1000}, {"expires_at", now - 299}}, true},
        {"expired", {{"issued_at", now - 1000}, {"expires_at", now - 301}}, false},
        {"starts within the slack", {{"issued_at", now + 290}}, true},
        {"not yet valid", {{"issued_at", now + 100}, {"valid_from", now + 400}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json extra = {{"server_access", access},
                      {"organization", organisation({{"servers.edit", false}})}};
        for (const auto& [k, v] : c.times.items())
            extra[k] = v;
        store_document(extra);
        auto r = policy::require_grant(db, granted, policy::GrantCapability::Any);
        EXPECT_EQ(r.has_value(), c.grants);
        if (!r) {
            EXPECT_EQ(r.error().context().at("policy"), "grant.access");
            EXPECT_TRUE(r.error().message().starts_with("Access ended: Acme Corp"));
        }
        EXPECT_EQ(account::granting_organization(db).has_value(), c.grants);
        // The restriction still holds, and the status still shows the organisation's policies.
        EXPECT_FALSE(policy::require_policy(db, "servers.edit"));
        auto org = policy::applying_organization(db);
        ASSERT_TRUE(org);
        auto status = commands::business::policy_status_for(org, kNoMachine);
        EXPECT_EQ(status["business"], true);
        EXPECT_EQ(status["organization"]["name"], "Acme");
    }
}

TEST_F(SignedAccount, ConnectCheckTurnsOffAgentForwarding) {
    add_server("s", std::nullopt);
    models::Server server;
    server.id = "s";
    server.environment = "production";
    server.ssh_options.forward_agent = true;
    auto p =
        EffectivePolicy::from_organization(org_with({{"ssh.agent_forwarding", false}}), kNoMachine);
    EXPECT_TRUE(policy::require_connect_under(p, db, server, {"protocols.ssh"},
                                              policy::GrantCapability::Terminal));
    EXPECT_FALSE(server.ssh_options.forward_agent);
}

// ---- status ---------------------------------------------------------------------------------

TEST(PolicyStatus, ListsEveryPolicyWithValueDefaultAndSource) {
    auto status = commands::business::policy_status_for(std::nullopt, kNoMachine);
    EXPECT_EQ(status["business"], false);
    EXPECT_EQ(status["organization"], nullptr);
    ASSERT_EQ(status["policies"].size(), 35u);
    EXPECT_EQ(status["policies"].front()["key"], "capture.screen_protection");
    EXPECT_EQ(status["policies"].back()["key"], "presence.opt_out");
    auto find = [&](const nlohmann::ordered_json& s, std::string_view key) {
        for (const auto& e : s["policies"])
            if (e["key"] == key) return e;
        return nlohmann::ordered_json();
    };
    EXPECT_EQ(
        find(status, "capture.screen_protection").dump(),
        R"({"key":"capture.screen_protection","group":"protection","type":"boolean","value":false,"default":false,"allowed":null,"protected":false,"source":"default"})");
    EXPECT_EQ(find(status, "transfers.upload")["allowed"], true);
    EXPECT_EQ(find(status, "transfers.upload")["protected"], nullptr);
    EXPECT_EQ(
        find(status, "history.retention_days").dump(),
        R"({"key":"history.retention_days","group":"data","type":"retention_days","value":null,"default":null,"allowed":null,"protected":null,"source":"default"})");
    EXPECT_EQ(
        status["content_protection"].dump(),
        R"({"platform":"linux","support":"unsupported","detail":"X11 and Wayland give applications no way to exclude a window from screen capture.","applied":false})");

    managed_preset::ManagedPreset machine;
    machine.allowed_protocols = std::vector<std::string>{"ssh", "sftp"};
    auto org = org_with({{"access.environments", {"production"}}}, "viewer");
    org.policy_version = "v2";
    auto managed = commands::business::policy_status_for(org, machine);
    EXPECT_EQ(managed["business"], true);
    EXPECT_EQ(
        managed["organization"].dump(),
        R"({"id":"0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11","name":"Acme","role":"member","team":{"id":"6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b","name":"Ops","role":"viewer"},"policy_version":"v2"})");
    EXPECT_EQ(find(managed, "access.environments")["value"], json({"production"}));
    EXPECT_EQ(find(managed, "access.environments")["source"], "organization");
    EXPECT_EQ(find(managed, "servers.edit")["value"], false);
    EXPECT_EQ(find(managed, "servers.edit")["source"], "role");
    EXPECT_EQ(find(managed, "protocols.rdp")["source"], "machine");
    EXPECT_EQ(find(managed, "protocols.sftp")["source"], "default");
}

}  // namespace
}  // namespace klv::test
