// The shared library commands through the dispatcher against the fake account service's team
// vault routes, with a real database file per device: publishing (the vault created by an
// owner's first publish), versions and restore, copying into the own library, removal for
// everybody as another member's device sees it, and the refusals, each writing nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "account/commercial_client.hpp"
#include "app/dispatch/command_world.hpp"
#include "base/base64.hpp"
#include "base/time.hpp"
#include "operations/incidents/shared.hpp"
#include "operations/incidents/store.hpp"
#include "recording/commands/library_commands.hpp"
#include "recording/commands/share_commands.hpp"
#include "recording/library.hpp"
#include "recording/registry.hpp"
#include "recording/share/share.hpp"
#include "signed_in_fixture.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/keyring/memory_backend.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/rows.hpp"
#include "support/audit_trail.hpp"
#include "support/fake_account_service.hpp"
#include "support/org_policy.hpp"
#include "support/scoped_log.hpp"
#include "support/temp_dir.hpp"
#include "support/verified_keys.hpp"
#include "sync/engine/engine.hpp"
#include "sync/store/sync_store.hpp"
#include "team/commands/access.hpp"
#include "team/commands/incident_commands.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/shared/shared.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/pass.hpp"

namespace klv::test {
namespace {

bool fs_exists(const std::filesystem::path& p) {
    return std::filesystem::exists(p);
}

using nlohmann::json;
using vault_crypto::keys::AccountKeyPair;

constexpr const char* kAcme = "0b7c3c1e-51a4-4a4b-9d0e-2f0a6b1c9d11";  // U owns it
constexpr const char* kBeta = "6f1d2b9a-8c3e-4f5a-9b7d-1e2c3d4f5a6b";  // U is a member
constexpr const char* kW = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";     // a member of Acme

std::string yaml(const std::string& name, const std::string& command) {
    return "name: " + name + "\nsteps: [{name: a, command: '" + command + "'}]\n";
}

class SharedCommands : public SignedInTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_team([&](dispatch::CommandTable& table) {
            recordings_ =
                std::make_shared<session_recording::SessionRecordings>(db_dir / "recordings");
            registry.manage(recordings_);
            commands::recordings::register_library_commands(table);
        }));
        fake_.enable_sync();
        fake_.add_account({kW, "w@example.com", {{"tok-w", "dev-w"}}});
        fake_.add_org(kAcme, "Acme");
        fake_.add_org(kBeta, "Beta");
        fake_.enable_team_vaults();
        fake_.set_member(kAcme, kUserId, "ops@example.com", "owner");
        fake_.set_member(kAcme, kW, "w@example.com", "member");
        fake_.set_member(kBeta, kUserId, "ops@example.com", "member");
        fake_.publish_account_key(kUserId, b64(mine_.public_key));
        fake_.publish_account_key(kW, b64(w_pair_.public_key));
        ASSERT_NO_FATAL_FAILURE(ready());

        auto opened = database::open(w_dir_.path());
        ASSERT_TRUE(opened) << opened.error().display();
        w_db_.emplace(std::move(*opened));
        auto client = SyncClient::make(fake_.origin(), "tok-w");
        ASSERT_TRUE(client);
        w_.emplace(team_sync::TeamSession{kW, w_pair_, std::move(*client), *w_db_});
        // The owner and W compared fingerprints; the owner through the Verify step's command.
        {
            auto db = state->db.lock();
            ASSERT_TRUE(team_store::trust_key(*db, kW, b64(w_pair_.public_key)));
        }
        ASSERT_TRUE(commands::access::access_key_verify(*state, std::nullopt, kW));
        auto c = w_db_->lock();
        verify_key(*c, kUserId, mine_.public_key);
    }
    std::string local_runbook(const std::string& name, const std::string& text,
                              const std::optional<std::string>& id = std::nullopt) {
        auto db = state->db.lock();
        auto written = database::write_runbook_row(*db, name, "", text, id);
        EXPECT_TRUE(written) << written.error().display();
        return written ? *written : "";
    }
    std::string local_snippet(const std::string& label, const std::string& command,
                              const std::string& tags_json = "[]") {
        auto db = state->db.lock();
        const std::string id = "snip-" + std::to_string(++snippets_);
        auto q = db->prepare(
            "INSERT INTO command_snippets (id, label, command, tags_json, created_at, updated_at) "
            "VALUES (?1, ?2, ?3, ?4, 'now', 'now')");
        EXPECT_TRUE(q);
        EXPECT_TRUE(q->bind(1, id) && q->bind(2, label) && q->bind(3, command) &&
                    q->bind(4, tags_json));
        EXPECT_TRUE(q->step());
        return id;
    }
    // The organisation's policy document with these policies.
    void org_with(const json& policies) {
        auto db = state->db.lock();
        org_.store(*db, org_.claims(*db, {{"organization", OrgPolicy::organization(policies)}}));
    }
    // A local recording of web-1 in `environment`, started now, with these event lines.
    void store_recording(const std::string& id, const std::string& environment,
                         const std::string& body) {
        const std::string header =
            R"({"version":2,"width":80,"height":24,"timestamp":)" +
            std::to_string(std::time(nullptr)) +
            R"(,"title":"web-1","x_kelvantrim":{"session_id":"t","kind":"ssh","server_id":"s1",)"
            R"("server_name":"web-1","environment":")" +
            environment + R"(","part":1}})";
        write_file(session_recording::recording_path(recordings_->folder(), id),
                   header + "\n" + body, 0600);
    }
    std::int64_t count(const std::string& sql) {
        auto db = state->db.lock();
        return db->query_int64(sql).value_or(-1);
    }
    // W's device brings its team vaults up to date and lists what Acme shares.
    std::vector<team_shared::SharedRunbook> w_lists() {
        team_sync::OrgMembership m;
        m.id = kAcme;
        m.name = "Acme";
        m.role = "member";
        auto report = team_sync::sync_teams(*w_, {m});
        EXPECT_TRUE(report) << report.error().text();
        auto c = w_db_->lock();
        auto list = team_shared::from_vaults::shared_runbooks(*c);
        EXPECT_TRUE(list) << list.error().display();
        return list ? *list : std::vector<team_shared::SharedRunbook>{};
    }
    // W's device brings its team vaults up to date: the incidents Acme's shared vault holds.
    std::vector<std::string> w_incidents() {
        team_sync::OrgMembership m;
        m.id = kAcme;
        m.role = "member";
        EXPECT_TRUE(team_sync::sync_teams(*w_, {m}));
        auto c = w_db_->lock();
        auto vault = team_store::vault_for(*c, kAcme, "shared", std::nullopt);
        EXPECT_TRUE(vault && *vault);
        if (!vault || !*vault) return {};
        auto copies =
            team_sync::live_items(*c, (*vault)->vault_id, team_items::TeamItemKind::Incident);
        EXPECT_TRUE(copies);
        std::vector<std::string> ids;
        for (const auto& [id, body] : copies.value_or(decltype(copies)::value_type{}))
            ids.push_back(id);
        return ids;
    }
    std::vector<std::uint32_t> numbers(const json& item) {
        std::vector<std::uint32_t> out;
        for (const auto& v : item["versions"])
            out.push_back(v["number"]);
        return out;
    }

    AccountKeyPair w_pair_ = new_pair();
    TempDir w_dir_;
    std::optional<SharedDatabase> w_db_;
    std::optional<team_sync::TeamSession> w_;
    int snippets_ = 0;
    std::shared_ptr<session_recording::SessionRecordings> recordings_;
};

TEST_F(SharedCommands, PublishVersionsRestoreAndRemoveAsAnotherMemberSeesThem) {
    const auto v1 = yaml("Rotate logs", "logrotate -f /etc/logrotate.conf");
    const auto local = local_runbook("Rotate logs", v1);
    EXPECT_EQ(call("access_shared_library", {{"orgId", kAcme}}).value,
              json({{"vault_id", nullptr}, {"permissions", json::array()}}));

    auto first =
        call("access_shared_publish", {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", local}});
    ASSERT_TRUE(first.ok) << first.text;
    const std::string item = first.value["item_id"];
    EXPECT_EQ(numbers(first.value), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(first.value["versions"][0]["author"], "ops@example.com");
    EXPECT_EQ(first.value["versions"][0]["content_yaml"], v1);
    EXPECT_TRUE(first.value["versions"][0].contains("restored_from"));
    EXPECT_EQ(first.value["permissions"], json({"view", "use", "edit", "approve", "manage"}))
        << "the creator writes the vault";
    auto library = call("access_shared_library", {{"orgId", kAcme}});
    EXPECT_TRUE(library.value["vault_id"].is_string()) << "the first publish made the vault";

    auto same = call("access_shared_publish",
                     {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", local}, {"itemId", item}});
    EXPECT_FALSE(same.ok);
    EXPECT_EQ(same.value["message"], "The shared runbook already has this content.");

    const auto v2 = yaml("Rotate logs", "logrotate -v /etc/logrotate.conf");
    local_runbook("Rotate logs", v2, local);
    auto second =
        call("access_shared_publish",
             {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", local}, {"itemId", item}});
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(numbers(second.value), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(second.value["versions"][0]["content_yaml"], v2);

    auto restored =
        call("access_shared_restore", {{"orgId", kAcme}, {"itemId", item}, {"number", 1}});
    ASSERT_TRUE(restored.ok) << restored.text;
    EXPECT_EQ(numbers(restored.value), (std::vector<std::uint32_t>{3, 2, 1}));
    EXPECT_EQ(restored.value["versions"][0]["restored_from"], 1);
    EXPECT_EQ(restored.value["content"], v1);

    auto listed = call("access_shared_list", {{"orgId", kAcme}});
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0], restored.value);

    auto seen = w_lists();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].runbook.content_yaml, v1);
    EXPECT_EQ(seen[0].latest_version_number, 3u);
    EXPECT_EQ(seen[0].latest_version_author, "ops@example.com");

    // Each save keeps its entry: the share, the refused update, the update and the restore say
    // different things.
    const auto audit = audit_rows(*state);
    std::vector<std::string> details;
    for (const auto& r : audit)
        if (r.action == "runbook.save")
            details.push_back(r.outcome + " " + r.detail.value_or("") + " x" +
                              std::to_string(r.count));
    EXPECT_EQ(details, (std::vector<std::string>{
                           "ok shared with the organization x1",
                           "failed organization runbook updated \u00b7 validation.invalid_value "
                           "(server_access) x1",
                           "ok organization runbook updated x1",
                           "ok organization runbook restored version 1 x1"}));

    auto removed = call("access_shared_remove", {{"orgId", kAcme}, {"itemId", item}});
    ASSERT_TRUE(removed.ok) << removed.text;
    EXPECT_TRUE(call("access_shared_list", {{"orgId", kAcme}}).value.empty());
    auto twice = call("access_shared_remove", {{"orgId", kAcme}, {"itemId", item}});
    EXPECT_EQ(twice.value["message"], "That item is not shared.");
    EXPECT_TRUE(w_lists().empty()) << "gone for every member";

    for (const auto& r : fake_.requests()) {
        EXPECT_EQ(r.body.find("logrotate"), std::string::npos) << r.target;
        EXPECT_EQ(r.body.find("Rotate logs"), std::string::npos) << r.target;
    }
}

TEST_F(SharedCommands, RefusalsWriteNothing) {
    redaction::register_secret("pw-hunter2-hunter2");
    const auto plain = local_runbook("plain", yaml("plain", "true"));
    const auto secret = local_runbook("leaky", yaml("leaky", "echo pw-hunter2-hunter2"));
    const auto leaky_snippet = local_snippet("leaky", "echo pw-hunter2-hunter2");
    const auto bad_template = local_snippet("bad", "echo {{?x:$(id)}}");
    struct Case {
        const char* what;
        json args;
        const char* field;
        const char* message;  // nullptr: any
    };
    const std::vector<Case> cases = {
        {"another case of kind",
         {{"orgId", kAcme}, {"kind", "Runbook"}, {"localId", plain}},
         "kind",
         "kind is runbook or snippet"},
        {"an item id that is not a UUID",
         {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", plain}, {"itemId", "x"}},
         "item_id",
         "item_id must be a UUID"},
        {"a stored password in the YAML",
         {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", secret}},
         "runbook.content_yaml",
         nullptr},
        {"a stored password in a snippet's command",
         {{"orgId", kAcme}, {"kind", "snippet"}, {"localId", leaky_snippet}},
         "command",
         nullptr},
        {"a snippet that is no valid template",
         {{"orgId", kAcme}, {"kind", "snippet"}, {"localId", bad_template}},
         nullptr,
         nullptr},
        {"a plain member cannot create the vault",
         {{"orgId", kBeta}, {"kind", "runbook"}, {"localId", plain}},
         "server_access",
         "Only owners and admins manage the organization's servers."},
        {"not a member",
         {{"orgId", "11111111-2222-4333-8444-555555555555"},
          {"kind", "runbook"},
          {"localId", plain}},
         "server_access",
         "Only owners and admins manage the organization's servers."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = call("access_shared_publish", c.args);
        ASSERT_FALSE(got.ok);
        if (c.field) {
            EXPECT_EQ(got.value["context"]["field"], c.field) << got.text;
        }
        if (c.message) {
            EXPECT_EQ(got.value["message"], c.message);
        }
        EXPECT_EQ(got.text.find("hunter2"), std::string::npos);
    }
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_items"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_state"), 0);
    for (const auto& r : fake_.requests())
        EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.target;

    // With the vault in place: updates of the wrong kind or of nothing, and restores that fail.
    auto rb =
        call("access_shared_publish", {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", plain}});
    ASSERT_TRUE(rb.ok) << rb.text;
    const std::string item = rb.value["item_id"];
    const auto snippet = local_snippet("ok", "uptime", "{not json");
    struct Later {
        const char* command;
        json args;
        const char* message;
    };
    const std::vector<Later> later = {
        {"access_shared_publish",
         {{"orgId", kAcme}, {"kind", "snippet"}, {"localId", snippet}, {"itemId", item}},
         "A shared runbook is updated from a runbook, a snippet from a snippet."},
        {"access_shared_publish",
         {{"orgId", kAcme},
          {"kind", "runbook"},
          {"localId", plain},
          {"itemId", "3f2a1b0c-9d8e-4f7a-8b6c-5d4e3f2a1b0c"}},
         "That item is not shared."},
        {"access_shared_restore",
         {{"orgId", kAcme}, {"itemId", item}, {"number", 1}},
         "that version is already the current one"},
        {"access_shared_restore",
         {{"orgId", kAcme}, {"itemId", item}, {"number", 7}},
         "that version does not exist"},
        {"access_shared_restore",
         {{"orgId", kBeta}, {"itemId", item}, {"number", 1}},
         "Nothing is shared in this organization yet."},
        {"access_shared_duplicate",
         {{"orgId", kAcme}, {"itemId", "3F2A1B0C-9D8E-4F7A-8B6C-5D4E3F2A1B0C"}},
         "That item is not shared."},
    };
    const auto items_before = count("SELECT count(*) FROM team_vault_items");
    for (const auto& c : later) {
        SCOPED_TRACE(c.args.dump());
        auto got = call(c.command, c.args);
        ASSERT_FALSE(got.ok);
        EXPECT_EQ(got.value["message"], c.message);
    }
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_items"), items_before);

    // A snippet whose tags do not read is shared without tags, and is no runbook save.
    const auto saves = audit_rows(*state).size();
    auto shared_snippet = call("access_shared_publish",
                               {{"orgId", kAcme}, {"kind", "snippet"}, {"localId", snippet}});
    ASSERT_TRUE(shared_snippet.ok) << shared_snippet.text;
    EXPECT_EQ(shared_snippet.value["tags"], json::array());
    EXPECT_EQ(shared_snippet.value["versions"], json::array());
    EXPECT_EQ(audit_rows(*state).size(), saves);
}

TEST_F(SharedCommands, CopiesIntoTheOwnLibrary) {
    const auto text = yaml("Disk report", "df -h");
    const auto local = local_runbook("Disk report", text);
    auto rb =
        call("access_shared_publish", {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", local}});
    ASSERT_TRUE(rb.ok) << rb.text;
    auto copy =
        call("access_shared_duplicate", {{"orgId", kAcme}, {"itemId", rb.value["item_id"]}});
    ASSERT_TRUE(copy.ok) << copy.text;
    {
        auto db = state->db.lock();
        auto copied = database::get_runbook(*db, copy.value.get<std::string>());
        ASSERT_TRUE(copied) << copied.error().display();
        EXPECT_NE(copied->id, local);
        EXPECT_EQ(copied->content_yaml, text);
    }

    // A label another device let through that this one cannot keep (81 characters) is the
    // user's to see.
    const std::string long_label(81, 'L');
    const std::string item = "4e3d2c1b-0a9f-4e8d-9c7b-6a5f4e3d2c1b";
    {
        auto db = state->db.lock();
        auto vault = team_store::vault_for(*db, kAcme, "shared", std::nullopt);
        ASSERT_TRUE(vault && *vault);
        auto body =
            team_items::TeamItem::live(sync_items::SnippetData{long_label, "uptime", {}}).to_json();
        ASSERT_TRUE(
            team_store::write_local(*db, (*vault)->vault_id, item, "snippet", false, *body));
    }
    const auto snippets = count("SELECT count(*) FROM command_snippets");
    auto refused = call("access_shared_duplicate", {{"orgId", kAcme}, {"itemId", item}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["code"], "validation.invalid_value") << refused.text;
    EXPECT_EQ(refused.value["context"]["field"], "server_access");
    EXPECT_EQ(count("SELECT count(*) FROM command_snippets"), snippets);
}

// Copies never stand in the own library under one name: a name no local item has stays, a taken
// one gets " (copy)", then " (copy 2)"; a snippet's label stays within its 80 characters.
TEST_F(SharedCommands, ACopyIsNamedApartFromWhatTheLibraryHolds) {
    const auto local = local_runbook("Check uptime", yaml("Check uptime", "uptime"));
    auto rb =
        call("access_shared_publish", {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", local}});
    ASSERT_TRUE(rb.ok) << rb.text;
    auto runbook_name = [&](const json& id) {
        auto db = state->db.lock();
        auto got = database::get_runbook(*db, id.get<std::string>());
        return got ? got->name : "(" + got.error().display() + ")";
    };
    for (const char* want :
         {"Check uptime (copy)", "Check uptime (copy 2)", "Check uptime (copy 3)"}) {
        auto copy =
            call("access_shared_duplicate", {{"orgId", kAcme}, {"itemId", rb.value["item_id"]}});
        ASSERT_TRUE(copy.ok) << copy.text;
        EXPECT_EQ(runbook_name(copy.value), want);
    }
    EXPECT_EQ(count("SELECT count(*) FROM runbooks WHERE name = 'Check uptime'"), 1);

    // Snippets shared from another device: the first copy keeps the label no local snippet has.
    struct Case {
        std::string label;
        std::vector<std::string> copies;
    };
    const std::string full(80, 'L');
    const std::string wide =
        std::string(76, 'w') + "\u00e9\u00e9\u00e9\u00e9";  // 80 characters, 84 bytes
    const std::vector<Case> cases = {
        {"shared 1", {"shared 1", "shared 1 (copy)", "shared 1 (copy 2)"}},
        {full, {full, std::string(73, 'L') + " (copy)", std::string(71, 'L') + " (copy 2)"}},
        {wide, {wide, std::string(73, 'w') + " (copy)"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string item = fmt::format("5e4d3c2b-1a0f-4e9d-8c7b-6a5f4e3d2c{:02d}", ++n);
        {
            auto db = state->db.lock();
            auto vault = team_store::vault_for(*db, kAcme, "shared", std::nullopt);
            ASSERT_TRUE(vault && *vault);
            auto body = team_items::TeamItem::live(sync_items::SnippetData{c.label, "uptime", {}})
                            .to_json();
            ASSERT_TRUE(
                team_store::write_local(*db, (*vault)->vault_id, item, "snippet", false, *body));
        }
        for (const auto& want : c.copies) {
            auto copy = call("access_shared_duplicate", {{"orgId", kAcme}, {"itemId", item}});
            ASSERT_TRUE(copy.ok) << copy.text;
            auto db = state->db.lock();
            auto q = db->prepare("SELECT label FROM command_snippets WHERE id = ?1");
            ASSERT_TRUE(q && q->bind(1, copy.value.get<std::string>()) && q->step());
            EXPECT_EQ(q->column_text(0), want);
        }
    }
}

TEST_F(SharedCommands, IncidentsSharedWithTheOrganizationAndStopped) {
    commands::access::install_incident_vaults();
    incidents::Incident incident;
    incident.id = "inc-1";
    incident.title = "Disk full on the mail relay";
    incident.status = "open";
    incident.severity = "high";
    incident.source = "manual";
    incident.started_at = incident.created_at = incident.updated_at = "2026-12-28T10:00:00+00:00";
    {
        auto db = state->db.lock();
        ASSERT_TRUE(incidents::save(*db, incident));
        incident.id = "inc-2";
        ASSERT_TRUE(incidents::save(*db, incident));
    }
    auto member = call("access_incident_share", {{"orgId", kBeta}, {"incidentId", "inc-1"}});
    EXPECT_FALSE(member.ok);
    EXPECT_EQ(member.value["message"], "Only owners and admins manage the organization's servers.");

    auto shared = call("access_incident_share", {{"orgId", kAcme}, {"incidentId", "inc-1"}});
    ASSERT_TRUE(shared.ok) << shared.text;
    EXPECT_EQ(shared.value["shared_org_id"], kAcme);
    const std::string item = shared.value["shared_item_id"];
    auto twice = call("access_incident_share", {{"orgId", kAcme}, {"incidentId", "inc-1"}});
    EXPECT_EQ(twice.value["message"], "This incident is already shared.");

    // W's device receives the copy; this device does not list its own copy as another's.
    {
        const auto copies = w_incidents();
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(copies.front(), item);
    }
    {
        auto db = state->db.lock();
        auto others = incidents::shared_items(*db);
        ASSERT_TRUE(others);
        EXPECT_TRUE(others->empty());
    }

    auto stopped = call("access_incident_unshare", {{"incidentId", "inc-1"}});
    ASSERT_TRUE(stopped.ok) << stopped.text;
    EXPECT_TRUE(stopped.value["shared_org_id"].is_null());
    EXPECT_TRUE(stopped.value["shared_item_id"].is_null());
    EXPECT_EQ(call("access_incident_unshare", {{"incidentId", "inc-1"}}).value["message"],
              "This incident is not shared.");
    EXPECT_TRUE(w_incidents().empty()) << "the copy is gone for every member";

    // A copy this device lost track of, or whose vault it only reads, is forgotten locally
    // without a write or a request.
    {
        auto db = state->db.lock();
        ASSERT_TRUE(
            incidents::set_shared(*db, "inc-2", std::pair{std::string(kAcme), std::string(item)}));
        ASSERT_TRUE(db->exec("UPDATE team_vault_state SET role = 'reader'"));
    }
    const auto items = count("SELECT count(*) FROM team_vault_items");
    const auto requests = fake_.requests().size();
    auto local_only = call("access_incident_unshare", {{"incidentId", "inc-2"}});
    ASSERT_TRUE(local_only.ok) << local_only.text;
    EXPECT_TRUE(local_only.value["shared_org_id"].is_null());
    EXPECT_EQ(count("SELECT count(*) FROM team_vault_items"), items);
    EXPECT_EQ(fake_.requests().size(), requests);
    for (const auto& r : fake_.requests())
        EXPECT_EQ(r.body.find("mail relay"), std::string::npos) << r.target;
}

TEST_F(SharedCommands, RecordingsSharedPlayedAndRemoved) {
    redaction::register_secret("pw-hunter2-hunter2");
    org_with(json::object());
    const std::string rec = "a0000000-0000-4000-8000-000000000001";
    store_recording(
        rec, "Production",
        "[0.5,\"o\",\"echo pw-hunter2-hunter2\\r\\n\"]\n[1.25,\"o\",\"signing-off-now\\r\\n\"]\n");

    auto shared = call("session_recording_share", {{"recordingId", rec}});
    ASSERT_TRUE(shared.ok) << shared.text;
    EXPECT_EQ(shared.value["org_id"], kAcme);
    EXPECT_EQ(shared.value["mine"], true);
    EXPECT_EQ(shared.value["removable"], true);
    EXPECT_EQ(shared.value["pending"], false) << "the pass uploaded it";
    EXPECT_EQ(shared.value["shared_by"], "ops@example.com");
    EXPECT_EQ(shared.value["duration_secs"], 1.25);
    const std::string item = shared.value["item_id"];
    auto again = call("session_recording_share", {{"recordingId", rec}});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(again.value["item_id"], item) << "one item per recording and vault";

    auto listed = call("session_recordings_shared");
    ASSERT_TRUE(listed.ok) << listed.text;
    ASSERT_EQ(listed.value.size(), 1u);
    auto listing = call("session_recordings_list");
    ASSERT_TRUE(listing.ok) << listing.text;
    EXPECT_EQ(listing.value["shared_ids"], json::array({rec}));
    EXPECT_EQ(listing.value["share"]["org_id"], kAcme);

    auto cast = call("session_recording_shared_read", {{"itemId", item}});
    ASSERT_TRUE(cast.ok) << cast.text;
    const std::string text = cast.value;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_NE(text.find("signing-off-now"), std::string::npos);

    // Too large a file is refused before it is read.
    const std::string big = "b0000000-0000-4000-8000-000000000002";
    store_recording(big, "staging", "[0.5,\"o\",\"" + std::string(261885, 'x') + "\"]\n");
    auto refused = call("session_recording_share", {{"recordingId", big}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value["context"]["field"], "recording_id");
    EXPECT_NE(refused.value["message"].get<std::string>().find("it takes 256 KB"),
              std::string::npos)
        << refused.text;

    // While the organisation requires production recordings to be shared, "Production" stays.
    org_with({{"recordings.share_required", true}});
    auto kept = call("session_recording_unshare", {{"itemId", item}});
    ASSERT_FALSE(kept.ok);
    EXPECT_EQ(kept.value["code"], "policy.denied") << kept.text;
    // A production recording may be deleted here once it is shared, not before.
    const std::string second = "c0000000-0000-4000-8000-000000000003";
    store_recording(second, "production", "[0.5,\"o\",\"uptime\\r\\n\"]\n");
    auto early = call("session_recording_delete", {{"recordingId", second}});
    ASSERT_FALSE(early.ok);
    EXPECT_EQ(early.value["code"], "policy.denied");
    ASSERT_TRUE(call("session_recording_share", {{"recordingId", second}}).ok);
    auto deleted = call("session_recording_delete", {{"recordingId", second}});
    EXPECT_TRUE(deleted.ok) << deleted.text;
    org_with(json::object());
    auto removed = call("session_recording_unshare", {{"itemId", item}});
    ASSERT_TRUE(removed.ok) << removed.text;
    // The deleted local recording's shared copy stays; the unshared one is gone.
    const auto left = call("session_recordings_shared").value;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left[0]["item_id"], item);
    EXPECT_EQ(call("session_recording_shared_read", {{"itemId", item}}).value["message"],
              "the shared recording no longer exists");
    EXPECT_TRUE(fs_exists(session_recording::recording_path(recordings_->folder(), rec)))
        << "the local file stays";

    for (const auto& r : fake_.requests()) {
        EXPECT_EQ(r.body.find("hunter2"), std::string::npos) << r.target;
        EXPECT_EQ(r.body.find("signing-off-now"), std::string::npos) << r.target;
    }
}

TEST_F(SharedCommands, TheBackgroundStepSharesRequiredRecordingsAndDropsExpiredOnes) {
    const std::string line = "[0.5,\"o\",\"uptime\\r\\n\"]\n";
    // The user's access vault exists once a first recording was shared by hand.
    org_with(json::object());
    store_recording("a0000000-0000-4000-8000-000000000001", "staging", line);
    ASSERT_TRUE(
        call("session_recording_share", {{"recordingId", "a0000000-0000-4000-8000-000000000001"}})
            .ok);

    store_recording("b0000000-0000-4000-8000-000000000002", "production", line);
    store_recording("c0000000-0000-4000-8000-000000000003", " Production ", line);
    store_recording("d0000000-0000-4000-8000-000000000004", "staging", line);
    const std::string big = "e0000000-0000-4000-8000-000000000005";
    store_recording(big, "production", "[0.5,\"o\",\"" + std::string(262000, 'x') + "\"]\n");

    ScopedLog log;
    const auto now = std::chrono::system_clock::now();
    auto off = commands::recordings::share_step(*state, *recordings_, kUserId, now);
    EXPECT_EQ(off.queued, 0u) << "nothing is shared unless the organization requires it";

    org_with({{"recordings.share_required", true}});
    auto first = commands::recordings::share_step(*state, *recordings_, kUserId, now);
    EXPECT_EQ(first.queued, 2u) << "both production recordings, whatever their spelling";
    EXPECT_EQ(first.skipped, 1u);
    auto second = commands::recordings::share_step(*state, *recordings_, kUserId, now);
    EXPECT_EQ(second.queued, 0u) << "nothing shared twice";
    EXPECT_EQ(log.count("shared recordings: " + big +
                        " could not be shared: This recording is too large"),
              2u)
        << log.text();
    {
        auto db = state->db.lock();
        auto ids = recording_share::shared_source_ids(*db, kAcme, kUserId);
        ASSERT_TRUE(ids);
        EXPECT_EQ(*ids, (std::set<std::string>{"a0000000-0000-4000-8000-000000000001",
                                               "b0000000-0000-4000-8000-000000000002",
                                               "c0000000-0000-4000-8000-000000000003"}));
    }

    // A cap of two days: the recording that started three days ago leaves, the others stay.
    {
        auto db = state->db.lock();
        auto vault = recording_share::my_vault(*db, kAcme, kUserId);
        ASSERT_TRUE(vault && *vault);
        team_items::RecordingData old;
        old.title = "old";
        old.kind = "ssh";
        old.source_id = "f0000000-0000-4000-8000-000000000006";
        old.started_at = klv::time::format_rfc3339(
            now - std::chrono::hours(72), klv::time::Fraction::kNone, klv::time::Offset::kZ);
        ASSERT_TRUE(
            recording_share::queue(*db, (*vault)->vault_id, team_items::TeamItem::live(old)));
    }
    org_with({{"recordings.retention_days", 2}});
    auto expiry = commands::recordings::share_step(*state, *recordings_, kUserId, now);
    EXPECT_EQ(expiry.expired, 1u);
    auto listed = call("session_recordings_shared");
    ASSERT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.value.size(), 3u);
    for (const auto& r : listed.value)
        EXPECT_NE(r["title"], "old");
}

// A queue opens only the items whose text holds the source id; an item that merely quotes it
// (in its title) is not taken for it, and an id that JSON escapes is still found.
TEST_F(SharedCommands, AQueueFindsTheItemOfItsSourceAndNoOther) {
    org_with(json::object());
    store_recording("a0000000-0000-4000-8000-000000000001", "staging", "[0.5,\"o\",\"up\"]\n");
    ASSERT_TRUE(
        call("session_recording_share", {{"recordingId", "a0000000-0000-4000-8000-000000000001"}})
            .ok);
    const auto by_hand = call("session_recordings_shared").value.at(0).at("item_id");
    auto db = state->db.lock();
    auto vault = recording_share::my_vault(*db, kAcme, kUserId);
    ASSERT_TRUE(vault && *vault);
    const auto queue = [&](const std::string& source, const std::string& title) {
        team_items::RecordingData d;
        d.title = title;
        d.kind = "ssh";
        d.source_id = source;
        d.started_at = "2026-12-01T10:00:00Z";
        auto id = recording_share::queue(*db, (*vault)->vault_id, team_items::TeamItem::live(d));
        EXPECT_TRUE(id) << (id ? "" : id.error().display());
        return id.value_or("");
    };
    const std::string b = "b0000000-0000-4000-8000-000000000002";
    const std::string quoting = queue("c0000000-0000-4000-8000-000000000003", "after " + b);
    const std::string first_b = queue(b, "b");
    EXPECT_NE(first_b, quoting);
    EXPECT_EQ(queue(b, "b again"), first_b);
    const std::string odd = "odd \"id\"/\u00e9\\";
    const std::string first_odd = queue(odd, "odd");
    EXPECT_EQ(queue(odd, "odd again"), first_odd);
    EXPECT_NE(first_odd, first_b);
    EXPECT_EQ(queue("a0000000-0000-4000-8000-000000000001", "by hand"), by_hand);
}

TEST_F(SharedCommands, LockedCommandsDoNothing) {
    set_locked(*state, true);
    const auto before = audit_rows(*state).size();
    const std::pair<const char*, json> calls[] = {
        {"access_shared_list", {{"orgId", kAcme}}},
        {"access_shared_library", {{"orgId", kAcme}}},
        {"access_shared_publish", {{"orgId", kAcme}, {"kind", "runbook"}, {"localId", "x"}}},
        {"access_shared_restore", {{"orgId", kAcme}, {"itemId", kAcme}, {"number", 1}}},
        {"access_shared_duplicate", {{"orgId", kAcme}, {"itemId", kAcme}}},
        {"access_shared_remove", {{"orgId", kAcme}, {"itemId", kAcme}}},
        {"access_incident_share", {{"orgId", kAcme}, {"incidentId", "x"}}},
        {"access_incident_unshare", {{"incidentId", "x"}}},
        {"session_recording_share", {{"recordingId", "x"}}},
        {"session_recording_unshare", {{"itemId", "x"}}},
        {"session_recordings_shared", json::object()},
        {"session_recording_shared_read", {{"itemId", "x"}}},
    };
    for (bool direct : {false, true})
        for (const auto& [name, args] : calls) {
            auto got = call(name, args, direct);
            EXPECT_FALSE(got.ok) << name;
            EXPECT_EQ(got.value["code"], "app.locked") << name;
        }
    EXPECT_EQ(audit_rows(*state).size(), before);
    EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
}  // namespace klv::test
