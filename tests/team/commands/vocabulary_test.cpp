// The pure parts of team access: the errors of team operations and what the page receives for
// each, identifier checks, the membership and account-key readers, the access levels a claim or
// a vault role gives, and the grant records as the service reports them.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "models/record.hpp"
#include "support/scoped_log.hpp"
#include "team/commands/access.hpp"
#include "team/server_access/access.hpp"
#include "team/server_access/grants.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/session.hpp"

namespace klv {
namespace {

using nlohmann::json;
using team_sync::TeamError;

OrgError refusal(std::uint16_t status, std::string code, json body) {
    OrgError e;
    e.kind = OrgError::Kind::Service;
    e.status = status;
    e.code = std::move(code);
    e.body = std::move(body);
    return e;
}

TEST(TeamErrors, DisplayTexts) {
    OrgError transport;
    transport.sync = SyncError::of(SyncError::Kind::Offline);
    const std::pair<TeamError, std::string> cases[] = {
        {TeamError::org(refusal(403, "forbidden", json::object())),
         "the account service refused the request (forbidden, HTTP 403)"},
        {TeamError::org(transport), transport.sync.text()},
        {TeamError::sync(SyncError::unexpected("malformed response")),
         SyncError::unexpected("malformed response").text()},
        {TeamError::pin(team_store::PinError::changed("u")),
         std::string(team_store::kKeyChangedText)},
        {TeamError::pin(team_store::PinError::unusable()),
         "This person's account key is not usable."},
        {TeamError::pin(team_store::PinError::unverified("u")),
         "This person's account key is not verified on this device: compare its fingerprint with "
         "them and verify it before anything is shared with them or accepted from them."},
        {TeamError::stopped("no randomness"), "Team sync stopped: no randomness"},
        {TeamError::database(Error("disk I/O error")), "A local database error stopped team sync."},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.text(), text);
    EXPECT_EQ(to_json(team_sync::TeamReport{}).dump(),
              R"({"errors":[],"key_alerts":[],"unverified":[],"vaults":0,"pulled":0,"pushed":0,)"
              R"("failures":0,)"
              R"("sealed":0,"rekeyed":0,"access_changed":false})");
}

TEST(TeamErrors, WhatThePageReceives) {
    using Context = DomainError::Context;
    auto with_hours = [](json hours) {
        return json{{"error", {{"code", "too_long"}, {"max_hours", hours}}}};
    };
    struct Case {
        const char* what;
        TeamError error;
        std::string code, message;
        Context context;
        bool retryable = false;
    };
    const Case cases[] = {
        {"a refusal with max_hours 24",
         TeamError::org(refusal(403, "too_long", with_hours(24))),
         "validation.invalid_value",
         "The account service refused the request (too_long).",
         {{"code", "too_long"},
          {"field", "server_access"},
          {"max_hours", "24"},
          {"status", "403"}}},
        {"max_hours 1.5",
         TeamError::org(refusal(403, "too_long", with_hours(1.5))),
         "validation.invalid_value",
         "The account service refused the request (too_long).",
         {{"code", "too_long"},
          {"field", "server_access"},
          {"max_hours", "1.5"},
          {"status", "403"}}},
        {"max_hours as a string adds nothing",
         TeamError::org(refusal(403, "too_long", with_hours("24"))),
         "validation.invalid_value",
         "The account service refused the request (too_long).",
         {{"code", "too_long"}, {"field", "server_access"}, {"status", "403"}}},
        {"no error code",
         TeamError::org(refusal(400, "request_error", json("odd"))),
         "validation.invalid_value",
         "The account service refused the request (request_error).",
         {{"code", "request_error"}, {"field", "server_access"}, {"status", "400"}}},
        {"a 500 is remote",
         TeamError::org([] {
             OrgError e;
             e.sync = SyncError{.kind = SyncError::Kind::Unavailable, .status = 500};
             return e;
         }()),
         "remote.operation_failed",
         SyncError{.kind = SyncError::Kind::Unavailable, .status = 500}.text(),
         {},
         true},
        {"a changed key",
         TeamError::pin(team_store::PinError::changed("u")),
         "validation.invalid_value",
         std::string(team_store::kKeyChangedText),
         {{"code", "account_key_changed"}, {"field", "server_access"}}},
        {"an unusable key",
         TeamError::pin(team_store::PinError::unusable()),
         "validation.invalid_value",
         "This person's account key is not usable.",
         {{"code", "account_key_changed"}, {"field", "server_access"}}},
        {"the pin check's database failure",
         TeamError::pin(team_store::PinError::database("locked")),
         "validation.invalid_value",
         "A local database error stopped the key check.",
         {{"code", "account_key_changed"}, {"field", "server_access"}}},
        {"a stop is remote",
         TeamError::stopped("no randomness"),
         "remote.operation_failed",
         "Team sync stopped: no randomness",
         {},
         true},
        {"a local failure is internal, its chain kept from the page",
         TeamError::database(Error("disk I/O error").context("writing the vault")),
         "internal.unexpected",
         "An unexpected internal error occurred.",
         {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        const DomainError e = commands::access::team_err(t.error);
        EXPECT_EQ(e.code(), t.code);
        EXPECT_EQ(e.message(), t.message);
        EXPECT_EQ(e.context(), t.context);
        EXPECT_EQ(e.retryable(), t.retryable);
        EXPECT_EQ(e.to_json_text().find("disk I/O"), std::string::npos);
    }
}

TEST(TeamErrors, ALocalFailureGoesToTheLogUnderItsCorrelationId) {
    test::ScopedLog log;
    const DomainError e = commands::access::team_err(
        TeamError::database(Error("disk I/O error").context("writing the vault")));
    EXPECT_EQ(e.code(), "internal.unexpected");
    const std::string text = log.text();
    const auto at = text.find(e.correlation_id());
    ASSERT_NE(at, std::string::npos) << text;
    const auto line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(line.find("writing the vault: disk I/O error"), std::string::npos) << line;
}

TEST(UuidArg, TextForms) {
    const std::string canonical = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    for (const char* form :
         {"0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11", "0B7C3C1E51A44A4B9D0E2F0A6B1C9D11",
          "{0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11}",
          "urn:uuid:0B7C3C1E-51A4-4A4B-9D0E-2F0A6B1C9D11"}) {
        auto got = commands::access::uuid_arg("org_id", form);
        ASSERT_TRUE(got) << form;
        EXPECT_EQ(*got, canonical);
    }
    for (const char* bad : {"", "acme", " 0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11",
                            "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d1", "../../v1/account"}) {
        auto got = commands::access::uuid_arg("org_id", bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(got.error().message(), "org_id must be a UUID");
        EXPECT_EQ(got.error().context().at("field"), "org_id");
    }
}

TEST(Memberships, ReadFromTheReply) {
    const json reply = {
        {"organizations",
         {{{"id", "0B7C3C1E-51A4-4A4B-9D0E-2F0A6B1C9D11"},
           {"name", "Acme"},
           {"role", "owner"},
           {"active", true},
           {"plan", "team"}},
          {{"id", "not-a-uuid"}, {"name", "Dropped"}, {"role", "owner"}},
          {{"id", 7}, {"name", "Dropped too"}},
          "not an object",
          {{"id", "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b"}, {"name", "Beta"}, {"active", false}}}}};
    const auto list = team_sync::read_memberships(reply);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11");
    EXPECT_EQ(list[0].extra, (json{{"plan", "team"}}));
    EXPECT_TRUE(list[0].is_admin());
    EXPECT_EQ(list[1].role, "member");
    EXPECT_FALSE(list[1].active);
    for (const char* role : {"Owner", "administrator", "member", ""}) {
        team_sync::OrgMembership m;
        m.role = role;
        EXPECT_FALSE(m.is_admin()) << role;
    }
    EXPECT_TRUE(team_sync::read_memberships(json::array()).empty());
}

TEST(MemberAccountKeys, ReadFromTheReply) {
    const json reply = {{"account_keys",
                         {{{"user_id", "u1"},
                           {"email", "a@x"},
                           {"role", "admin"},
                           {"public_key", "AAAA"},
                           {"other", 1}},
                          {{"user_id", "u2"}, {"email", 5}, {"public_key", nullptr}},
                          {{"email", "no user"}},
                          {{"user_id", 3}},
                          "text"}}};
    EXPECT_EQ(team_sync::read_member_account_keys(reply),
              (std::vector<team_sync::MemberAccountKey>{{"u1", "a@x", "admin", "AAAA"},
                                                        {"u2", "", "", std::nullopt}}));
    EXPECT_TRUE(team_sync::read_member_account_keys(json{{"account_keys", "x"}}).empty());
}

TEST(ResourceAccess, EffectiveLevels) {
    using resource_access::Access;
    using resource_access::ResourceAccessClaim;
    auto claim = [](json orgs) {
        auto c = records::read<ResourceAccessClaim>(json{{"version", "1"}, {"orgs", orgs}});
        EXPECT_TRUE(c) << c.error().display();
        return c ? std::optional<ResourceAccessClaim>(*c) : std::nullopt;
    };
    const std::string org = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";
    const std::vector<std::string> all = {"view", "use", "edit", "approve", "manage"};
    struct Case {
        const char* what;
        std::optional<ResourceAccessClaim> claim;
        std::optional<std::string> resource;
        std::string role;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"vault use",
         claim({{{"org_id", org}, {"vault", {"use"}}}}),
         std::nullopt,
         "reader",
         {"view", "use"}},
        {"vault manage", claim({{{"org_id", org}, {"vault", {"manage"}}}}), std::nullopt, "reader",
         all},
        {"vault approve",
         claim({{{"org_id", org}, {"vault", {"approve"}}}}),
         std::nullopt,
         "writer",
         {"view", "approve"}},
        {"a runbook's own levels",
         claim({{{"org_id", org},
                 {"vault", {"view"}},
                 {"runbooks", {{{"id", "R1"}, {"permissions", {"edit"}}}}}}}),
         "r1",
         "reader",
         {"view", "use", "edit"}},
        {"another runbook takes the vault's",
         claim({{{"org_id", org},
                 {"vault", {"view"}},
                 {"runbooks", {{{"id", "r1"}, {"permissions", {"edit"}}}}}}}),
         "r2",
         "reader",
         {"view"}},
        {"organisation id in another case",
         claim({{{"org_id", "0B7C3C1E-51A4-4A4B-9D0E-2F0A6B1C9D11"}, {"vault", {"edit"}}}}),
         std::nullopt,
         "reader",
         {"view", "use", "edit"}},
        {"names in another case are ignored",
         claim({{{"org_id", org}, {"vault", {"Edit", "use"}}}}),
         std::nullopt,
         "reader",
         {"view", "use"}},
        {"no claim, a writer", std::nullopt, std::nullopt, "writer", all},
        {"no claim, a reader", std::nullopt, std::nullopt, "reader", {"view", "use"}},
        {"a claim for another organisation: the role decides",
         claim({{{"org_id", "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b"}, {"vault", {"manage"}}}}),
         std::nullopt, "writer", all},
        {"an entry with empty lists decides alone",
         claim({{{"org_id", org}}}),
         std::nullopt,
         "writer",
         {}},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(
            resource_access::names(resource_access::effective(t.claim, org, t.resource, t.role)),
            t.names);
    }
    EXPECT_EQ(resource_access::parse("approve"), Access::approve);
    EXPECT_FALSE(resource_access::parse("Approve"));
}

TEST(GrantRecords, ReadAsTheServiceReports) {
    using server_access::GrantView;
    const json minimal = {{"id", "g"},
                          {"user_id", "u"},
                          {"server_ref", "s"},
                          {"linux_level", "sudo"},
                          {"account_mode", "created"},
                          {"status", "pending"},
                          {"version", 3}};
    auto read = [](const json& j) { return records::read<GrantView>(j); };
    auto g = read(minimal);
    ASSERT_TRUE(g) << g.error().display();
    EXPECT_TRUE(g->capabilities.empty());
    EXPECT_FALSE(g->jit);
    EXPECT_FALSE(g->lease || g->member_email || g->revoke_mode || g->expires_at || g->failed_op);
    EXPECT_EQ(g->version, 3u);
    for (const auto& [key, value] : minimal.items()) {
        json without = minimal;
        without.erase(key);
        EXPECT_FALSE(read(without)) << "without " << key;
    }
    auto with = [&](json extra) {
        json j = minimal;
        j.merge_patch(extra);
        return j;
    };
    EXPECT_TRUE(read(with({{"lease", nullptr}})));
    EXPECT_FALSE(read(with({{"lease", json::object()}})));
    auto leased = read(with({{"lease", {{"this_device", true}}}, {"extra", 1}}));
    ASSERT_TRUE(leased);
    EXPECT_TRUE(leased->lease && leased->lease->this_device);
    auto deleting = read(with({{"revoke_mode", "delete"}}));
    ASSERT_TRUE(deleting);
    EXPECT_EQ(deleting->revoke_mode, server_access::RevokeMode::delete_);
    EXPECT_FALSE(read(with({{"revoke_mode", "wipe"}})));
    EXPECT_FALSE(read(with({{"version", -1}})));
    EXPECT_FALSE(records::read<GrantView>(std::string_view(
        R"({"id":"g","id":"h","user_id":"u","server_ref":"s","linux_level":"sudo",)"
        R"("account_mode":"created","status":"pending","version":3})")));

    struct Case {
        json extra;
        bool awaits;
    };
    const Case cases[] = {
        {{{"jit", true}}, true},
        {{{"jit", true}, {"expires_at", "2030-01-01T00:00:00Z"}}, false},
        {{{"jit", true}, {"status", "Pending"}}, false},
        {{{"jit", false}}, false},
    };
    for (const auto& t : cases) {
        auto v = read(with(t.extra));
        ASSERT_TRUE(v);
        EXPECT_EQ(v->awaits_request(), t.awaits) << t.extra.dump();
    }
}

}  // namespace
}  // namespace klv
