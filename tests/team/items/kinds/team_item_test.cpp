// Team item bodies as every member's device reads and writes them.

#include "team/items/kinds/team_item.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace klv::test {
namespace {

using team_items::TeamItem;
using team_items::TeamItemKind;

std::string message_of(const Result<TeamItem>& r) {
    return r ? std::string() : r.error().message();
}

TEST(TeamItem, EnvelopeRefusalsComeInOrder) {
    struct Case {
        const char* body;
        const char* error;  // the outer message, or nullptr when it reads
        std::optional<TeamItemKind> kind = std::nullopt;
        bool tombstone = false;
    };
    const std::vector<Case> cases = {
        {R"({"type":"snippet","v":1,"deleted":true})", nullptr, TeamItemKind::Snippet, true},
        {R"({"type":"snippet","v":1,"data":null,"deleted":true})", nullptr, TeamItemKind::Snippet,
         true},
        {R"({"type":"snippet","v":1})", "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1,"data":null})", "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1,"data":{"label":"a","command":"c"},"deleted":true})",
         "item must carry data or be a tombstone"},
        {R"({"type":"snippet","v":1,"data":{"label":"a","command":"c"},"deleted":false})", nullptr,
         TeamItemKind::Snippet},
        {R"({"type":"runbook","v":2,"data":{"name":"r","content_yaml":"x"}})", nullptr,
         TeamItemKind::Runbook},
        {R"({"type":"snippet","v":2,"data":{"label":"a","command":"c"}})",
         "unsupported item format 2"},
        {R"({"type":"org_server","v":0,"data":{}})", "unsupported item format 0"},
        {R"({"type":"printer","v":1,"data":{}})", "unknown item type"},
        {R"({"type":"printer","v":3,"data":{}})", "unsupported item format 3"},
        {R"({"type":"Runbook","v":1,"data":{}})", "unknown item type"},
        {R"({"type":"Runbook","v":2,"data":{}})", "unsupported item format 2"},
        {R"({"type":"snippet","v":256,"deleted":true})", "item is not valid JSON"},
        {R"({"type":"snippet","v":-1,"deleted":true})", "item is not valid JSON"},
        {R"({"type":"snippet","v":1.5,"deleted":true})", "item is not valid JSON"},
        {R"({"type":"snippet","v":"1","deleted":true})", "item is not valid JSON"},
        {R"({"type":"snippet","v":1,"deleted":null})", "item is not valid JSON"},
        {R"({"type":"snippet","v":1,"deleted":true,"id":"x"})", "item is not valid JSON"},
        {R"({"type":"snippet","type":"snippet","v":1,"deleted":true})", "item is not valid JSON"},
        {R"({"v":1,"deleted":true})", "item is not valid JSON"},
        {R"({"type":7,"v":1,"deleted":true})", "item is not valid JSON"},
        {R"(["snippet",1,null,true])", "item is not valid JSON"},
        {R"({"type":"snippet","v":1,"deleted":true} x)", "item is not valid JSON"},
        {R"("snippet")", "item is not valid JSON"},
        {"{\"type\":\"sni\xff\",\"v\":1,\"deleted\":true}", "item is not valid JSON"},
        {" \n{\"type\":\"member_key\",\"v\":1,\"deleted\":true}\t", nullptr,
         TeamItemKind::MemberKey, true},
        // The envelope refuses an unknown key; the data record skips one.
        {R"({"type":"member_key","v":1,"data":{"public_key":"p","fingerprint":"f","x":1}})",
         nullptr, TeamItemKind::MemberKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto item = TeamItem::from_json(c.body);
        if (c.error) {
            ASSERT_FALSE(item);
            EXPECT_EQ(item.error().message(), c.error);
        } else {
            ASSERT_TRUE(item) << item.error().message();
            EXPECT_EQ(item->kind, *c.kind);
            EXPECT_EQ(item->is_tombstone(), c.tombstone);
        }
    }
}

TEST(TeamItem, NotValidJsonCarriesTheReadersDescription) {
    auto item = TeamItem::from_json(R"({"type":"snippet","v":1,"deleted":true,"id":"x"})");
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message(), "item is not valid JSON");
    ASSERT_EQ(item.error().chain().size(), 2u);
    const auto& cause = item.error().chain()[1].message;
    EXPECT_NE(cause.find("unknown field `id`"), std::string::npos) << cause;
    EXPECT_NE(cause.find("line 1 column"), std::string::npos) << cause;
}

// Data record refusals are the reader's own, never "item is not valid JSON".
TEST(TeamItem, DataRecordsReadByTheirRules) {
    const std::string server_min =
        R"("name":"web","host":"h","port":22,"username":"u","environment":"prod")";
    struct Case {
        std::string type;
        std::string data;
        const char* error_part;  // nullptr when it reads
    };
    const std::vector<Case> cases = {
        {"org_server", "{" + server_min + "}", nullptr},
        {"org_server", R"({"name":"web","host":"h","port":22,"username":"u"})",
         "missing field `environment`"},
        {"org_server", "{" + server_min + R"(,"port":70000})", "expected u16"},
        {"org_server", "{" + server_min + R"(,"port":-1})", "expected u16"},
        {"org_server", "{" + server_min + R"(,"port":0})", nullptr},
        {"org_server", "{" + server_min + R"(,"port":22.0})", "expected u16"},
        {"org_server", "{" + server_min + R"(,"port":"22"})", "expected u16"},
        {"org_server", "{" + server_min + R"(,"ftp_port":null})", nullptr},
        {"org_server", "{" + server_min + R"(,"protocols":null})", "invalid type: null"},
        {"org_server", "{" + server_min + R"(,"options_rev":256})", "expected u8"},
        {"org_server", R"("web")", "expected struct OrgServerData"},
        {"org_server", "7", "expected struct OrgServerData"},
        {"org_server", "true", "expected struct OrgServerData"},
        {"org_server", R"(["web","h",22])", "expected struct OrgServerData"},
        {"access_grant",
         R"({"grant_id":"g","server_ref":"s","linux_username":"bob","account_mode":"Created","linux_level":"sudo"})",
         "unknown variant `Created`"},
        {"access_grant",
         R"({"grant_id":"g","server_ref":"s","linux_username":"bob","account_mode":"root","linux_level":"admin"})",
         "unknown variant `admin`"},
        {"access_grant", "1", "expected struct AccessGrantData"},
        {"member_key", R"({"public_key":"p"})", "missing field `fingerprint`"},
        {"member_key", "\"p\"", "expected struct MemberKeyData"},
        {"incident",
         R"({"title":"t","status":"open","severity":"high","started_at":"a","created_at":"b","updated_at":"c","events":[]})",
         "missing field `servers`"},
        {"incident",
         R"({"title":"t","status":"open","severity":"high","servers":[7],"started_at":"a","created_at":"b","updated_at":"c","events":[]})",
         "expected struct IncidentServer"},
        {"incident", "false", "expected struct IncidentData"},
        {"recording",
         R"({"title":"t","kind":"ssh","started_at":"a","duration_ms":18446744073709551615,"source_id":"s","shared_by":"b","shared_at":"c","cast":""})",
         nullptr},
        {"recording",
         R"({"title":"t","kind":"ssh","started_at":"a","duration_ms":18446744073709551616,"source_id":"s","shared_by":"b","shared_at":"c","cast":""})",
         "expected u64"},
        {"recording", "0", "expected struct RecordingData"},
        {"server_note",
         R"({"server_ref":"s","text":"t","edited_by":"e","edited_at":"a","base":"b"})",
         "missing field `parent`"},
        {"server_note", "\"\"", "expected struct ServerNoteData"},
        {"access_request",
         R"({"grant_id":"g","reason":"r","duration_minutes":4294967296,"requested_at":"a"})",
         "expected u32"},
        {"access_request",
         R"({"grant_id":"g","reason":"r","duration_minutes":4294967295,"requested_at":"a"})",
         nullptr},
        {"access_request", "[]", "expected struct AccessRequestData"},
        {"snippet", R"({"label":"a"})", "missing field `command`"},
    };
    for (const auto& c : cases) {
        const std::string body = R"({"type":")" + c.type + R"(","v":1,"data":)" + c.data + "}";
        SCOPED_TRACE(body);
        auto item = TeamItem::from_json(body);
        if (!c.error_part) {
            EXPECT_TRUE(item) << message_of(item);
            continue;
        }
        ASSERT_FALSE(item);
        EXPECT_NE(item.error().message(), "item is not valid JSON");
        EXPECT_NE(item.error().message().find(c.error_part), std::string::npos)
            << item.error().message();
    }
}

TEST(TeamItem, DefaultsAreFilledAndWrittenInTableOrder) {
    auto item = TeamItem::from_json(
        R"({"type":"org_server","v":1,"data":{"environment":"prod","username":"u","port":22,"host":"h","name":"web","extra":{"a":1}}})");
    ASSERT_TRUE(item) << message_of(item);
    const auto* s = item->get<team_items::OrgServerData>();
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->protocols.empty());
    EXPECT_TRUE(s->host_keys.empty());
    EXPECT_EQ(s->options_rev, 0);
    EXPECT_FALSE(s->ssh_options);
    EXPECT_EQ(*item->to_json(),
              R"({"type":"org_server","v":1,"data":{"name":"web","host":"h","port":22,)"
              R"("ftp_port":null,"rdp_port":null,"vnc_port":null,"anydesk_id":null,)"
              R"("username":"u","protocols":[],"tags":[],"group_name":null,)"
              R"("environment":"prod","notes":null,"host_keys":[],"member_key":null,)"
              R"("options_rev":0}})");

    auto grant = TeamItem::from_json(
        R"({"type":"access_grant","v":1,"data":{"grant_id":"g","server_ref":"s","linux_username":"bob","account_mode":"existing","linux_level":"root"}})");
    ASSERT_TRUE(grant) << message_of(grant);
    EXPECT_EQ(*grant->to_json(),
              R"({"type":"access_grant","v":1,"data":{"grant_id":"g","server_ref":"s",)"
              R"("linux_username":"bob","account_mode":"existing","linux_level":"root",)"
              R"("archive_home":false}})");

    // A key given twice inside the data keeps its last value.
    auto twice = TeamItem::from_json(
        R"({"type":"member_key","v":1,"data":{"public_key":"a","public_key":"b","fingerprint":"f"}})");
    ASSERT_TRUE(twice) << message_of(twice);
    EXPECT_EQ(twice->get<team_items::MemberKeyData>()->public_key, "b");

    auto incident = TeamItem::from_json(
        R"({"type":"incident","v":1,"data":{"title":"t","status":"open","severity":"high","servers":[{"name":"web"}],"started_at":"a","created_at":"b","updated_at":"c","events":[]}})");
    ASSERT_TRUE(incident) << message_of(incident);
    EXPECT_EQ(incident->get<team_items::IncidentData>()->omitted_events, 0u);
    EXPECT_NE(incident->to_json()->find(R"("servers":[{"name":"web","server_ref":null}])"),
              std::string::npos);
}

TEST(TeamItem, OrgServerEqualityComparesEveryField) {
    team_items::OrgServerData a;
    a.name = "web";
    a.tags = {"x", "y"};
    auto b = a;
    EXPECT_EQ(a, b);
    b.tags = {"y", "x"};
    EXPECT_NE(a, b);
    b = a;
    b.ssh_options = models::SshOptions{};
    EXPECT_NE(a, b);
    b = a;
    b.host_keys = {"ssh-ed25519 AAAA"};
    EXPECT_NE(a, b);
    b = a;
    b.member_key = "k";
    EXPECT_NE(a, b);
    b = a;
    b.options_rev = 5;
    EXPECT_NE(a, b);
}

TEST(TeamItem, PurposeRuleOverEveryKind) {
    // inventory, shared, access
    const std::vector<std::pair<TeamItemKind, std::array<bool, 3>>> table = {
        {TeamItemKind::OrgServer, {true, false, true}},
        {TeamItemKind::AccessGrant, {true, false, true}},
        {TeamItemKind::MemberKey, {false, false, true}},
        {TeamItemKind::Runbook, {false, true, false}},
        {TeamItemKind::Snippet, {false, true, false}},
        {TeamItemKind::Incident, {false, true, false}},
        {TeamItemKind::Recording, {false, false, true}},
        {TeamItemKind::ServerNote, {true, false, true}},
        {TeamItemKind::AccessRequest, {false, false, true}},
    };
    ASSERT_EQ(table.size(), team_items::kAllTeamKinds.size());
    for (const auto& [kind, allowed] : table) {
        SCOPED_TRACE(std::string(team_items::type_name(kind)));
        EXPECT_EQ(team_items::allowed_in(kind, "inventory"), allowed[0]);
        EXPECT_EQ(team_items::allowed_in(kind, "shared"), allowed[1]);
        EXPECT_EQ(team_items::allowed_in(kind, "access"), allowed[2]);
        EXPECT_FALSE(team_items::allowed_in(kind, "Inventory"));
        EXPECT_FALSE(team_items::allowed_in(kind, ""));
        EXPECT_EQ(team_items::from_type_name(team_items::type_name(kind)), kind);
    }
    EXPECT_FALSE(team_items::from_type_name("org_server "));
    EXPECT_FALSE(team_items::from_type_name("ORG_SERVER"));
}

std::vector<TeamItem> one_of_every_kind() {
    team_items::OrgServerData server;
    server.name = "web \"1\"";
    server.host = "10.0.0.1";
    server.port = 2222;
    server.ftp_port = 21;
    server.anydesk_id = "123";
    server.username = "ops";
    server.protocols = {"ssh", "sftp"};
    server.tags = {"é", "b"};
    server.group_name = "g";
    server.environment = "production";
    server.notes = "line\nbreak";
    server.host_keys = {"ssh-ed25519 AAAAC3"};
    server.member_key = "5b8e0a4e-8b9c-4f43-9d5e-2f1e4c3b2a10";
    server.ssh_options = models::SshOptions{};
    server.ssh_options->forward_agent = true;
    server.options_rev = 5;
    auto bare = server;
    bare.ssh_options.reset();

    team_items::AccessGrantData grant{
        "g1", "s1", "bob", server_access::AccountMode::root, server_access::LinuxLevel::sudo, true};
    team_items::IncidentData incident;
    incident.title = "disk";
    incident.status = "open";
    incident.severity = "high";
    incident.servers = {{"web", "s1"}, {"db", std::nullopt}};
    incident.started_at = "2026-01-01T00:00:00Z";
    incident.events = {incidents::IncidentEvent{"e1", "note", "2026-01-01T00:00:00.000Z",
                                                std::nullopt, std::nullopt, "full", std::nullopt,
                                                "ann", -12}};
    incident.omitted_events = 3;
    team_items::RecordingData recording{"t",  "ssh", "web", std::nullopt,       "a", 1234, "src",
                                        "me", "b",   {},    "{\"version\":2}\n"};
    recording.bookmarks = {{"b1", 10, "here", "2026-01-01T00:00:00Z"}};

    std::vector<TeamItem> items = {
        TeamItem::live(server),
        TeamItem::live(bare),
        TeamItem::live(grant),
        TeamItem::live(team_items::MemberKeyData{"ssh-ed25519 AAAA", "SHA256:x"}),
        TeamItem::live(sync_items::RunbookData{"rb", "d", "name: rb\nsteps: []\n", {}}),
        TeamItem::live(sync_items::SnippetData{"l", "uptime", {"t"}}),
        TeamItem::live(incident),
        TeamItem::live(recording),
        TeamItem::live(team_items::ServerNoteData{"s1", "note", "me", "a", "b", "p"}),
        TeamItem::live(team_items::AccessRequestData{"g1", "why", 60, "a"}),
    };
    for (auto kind : team_items::kAllTeamKinds)
        items.push_back(TeamItem::tombstone(kind));
    return items;
}

TEST(TeamItem, EveryKindRoundTripsByteForByte) {
    for (const auto& item : one_of_every_kind()) {
        SCOPED_TRACE(std::string(team_items::type_name(item.kind)));
        auto body = item.to_json();
        ASSERT_TRUE(body) << body.error().message();
        auto back = TeamItem::from_json(*body);
        ASSERT_TRUE(back) << back.error().message() << "\n" << *body;
        EXPECT_EQ(*back, item);
        EXPECT_EQ(*back->to_json(), *body);
        if (item.is_tombstone()) {
            EXPECT_EQ(*body, R"({"type":")" + std::string(team_items::type_name(item.kind)) +
                                 R"(","v":1,"deleted":true})");
        }
        const auto* server = item.get<team_items::OrgServerData>();
        if (server) {
            EXPECT_EQ(body->find("\"ssh_options\"") != std::string::npos,
                      server->ssh_options.has_value());
        }
    }
}

TEST(TeamItem, RunbookVersionFollowsItsText) {
    const auto with_rules = TeamItem::live(sync_items::RunbookData{
        "rb",
        "",
        "name: rules\nsteps:\n  - name: a\n    command: uptime\n    timeout_seconds: 30\n",
        {}});
    const auto plain = TeamItem::live(sync_items::RunbookData{
        "rb", "", "name: plain\nsteps:\n  - name: a\n    command: uptime\n", {}});
    const auto unreadable =
        TeamItem::live(sync_items::RunbookData{"rb", "", "steps: [unclosed", {}});
    EXPECT_EQ(with_rules.to_json()->rfind(R"({"type":"runbook","v":2,)", 0), 0u);
    EXPECT_EQ(plain.to_json()->rfind(R"({"type":"runbook","v":1,)", 0), 0u);
    EXPECT_EQ(unreadable.to_json()->rfind(R"({"type":"runbook","v":1,)", 0), 0u);
    EXPECT_EQ(*TeamItem::from_json(*with_rules.to_json()), with_rules);
    EXPECT_EQ(*TeamItem::tombstone(TeamItemKind::Runbook).to_json(),
              R"({"type":"runbook","v":1,"deleted":true})");
}

TEST(TeamItem, DataOfAnotherKindIsNotWritten) {
    TeamItem odd{TeamItemKind::Snippet, team_items::MemberKeyData{"p", "f"}};
    EXPECT_FALSE(odd.to_json());
}

// The fuzz target's seeds all read, so that it starts from every kind.
TEST(TeamItem, FuzzSeedsReadAndRoundTrip) {
    std::size_t kinds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(KLV_TEAM_ITEM_CORPUS)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto item = TeamItem::from_json(text.str());
        ASSERT_TRUE(item) << message_of(item);
        EXPECT_EQ(*TeamItem::from_json(*item->to_json()), *item);
        if (!item->is_tombstone()) ++kinds;
    }
    EXPECT_EQ(kinds, team_items::kAllTeamKinds.size());
}

}  // namespace
}  // namespace klv::test
