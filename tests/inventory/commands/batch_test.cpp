// Import batches: recording the saved servers with their change stamps, undoing a batch without
// touching servers changed since, and merging imported metadata into a server that exists.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "inventory/commands/exchange_fixture.hpp"
#include "inventory/commands/server_edit.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::test {
namespace {

constexpr std::string_view kInternal = "An unexpected internal error occurred.";
constexpr std::string_view kNothingLeft =
    "Nothing is left to undo: this import was undone already.";

class Batches : public ExchangeWorld {
  protected:
    Answer record(const std::vector<std::string>& ids, json format = "putty") {
        return call("inventory_import_record", {{"format", format}, {"serverIds", ids}});
    }
    std::string recorded(const std::vector<std::string>& ids, json format = "putty") {
        auto answer = record(ids, std::move(format));
        EXPECT_TRUE(answer.ok) << answer.text;
        return answer.ok ? answer.value.get<std::string>() : "";
    }
    Answer undo(const std::string& batch) {
        return call("inventory_import_undo", {{"batchId", batch}});
    }
    std::string rows_of(const std::string& batch) {
        return text(
            "SELECT IFNULL(group_concat(position || ':' || server_id, ','), '') FROM (SELECT * "
            "FROM import_batch_servers WHERE batch_id = '" +
            batch + "' ORDER BY position)");
    }
    std::string names() {
        return text(
            "SELECT IFNULL(group_concat(name, ','), '') FROM (SELECT name FROM servers "
            "ORDER BY name)");
    }
    void add_tunnel(const std::string& server_id) {
        exec(
            "INSERT INTO tunnels (id, server_id, type, local_host, local_port, remote_host, "
            "remote_port, status, created_at) VALUES ('t-" +
            server_id + "', '" + server_id +
            "', 'local', '127.0.0.1', 8080, 'db', 5432, 'stopped', '2026-01-01T00:00:00Z')");
    }
    void add_alert_rule(const std::string& server_id) {
        exec(
            "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES ('a-" +
            server_id + "', '" + server_id +
            "', 'cpu', 'above', 90, 3, 600, 1, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
    }
    std::vector<AuditRow> rows_of_action(const std::string& action) {
        std::vector<AuditRow> out;
        for (auto& row : audit_rows(*state))
            if (row.action == action) out.push_back(row);
        return out;
    }
};

TEST_F(Batches, RecordTakesOneToFourThousandIdsAndTheServersThatExist) {
    const std::string a = add("a");
    const std::string c = add("c");
    std::vector<std::string> many(4000, "no-such-server");
    many[17] = a;
    struct Case {
        std::string label;
        std::vector<std::string> ids;
        json format;
        std::string rows;    // "position:id,...", or "refused"
        std::string detail;  // of the audit entry
    } cases[] = {
        {"one id", {a}, "putty", "0:" + a, "1 servers from PuTTY"},
        {"4000 ids", many, {{"putty", nullptr}}, "17:" + a, "1 servers from PuTTY"},
        {"a missing id between two",
         {a, "missing", c},
         "ssh_config",
         "0:" + a + ",2:" + c,
         "2 servers from OpenSSH config"},
        {"no id names a server", {"x", "y"}, "putty", "", "0 servers from PuTTY"},
        {"no ids", {}, "putty", "refused", ""},
        {"4001 ids", std::vector<std::string>(4001, a), "putty", "refused", ""},
    };
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    std::vector<std::string> details;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        auto answer = record(k.ids, k.format);
        if (k.rows == "refused") {
            EXPECT_EQ(answer.code(), "validation.invalid_value");
            EXPECT_EQ(answer.field(), "server_ids");
            EXPECT_EQ(answer.message(), "an import records 1 to 4000 servers");
            details.push_back("validation.invalid_value (server_ids)");
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.text;
        const std::string batch = answer.value.get<std::string>();
        EXPECT_TRUE(std::regex_match(batch, uuid)) << batch;
        EXPECT_EQ(rows_of(batch), k.rows);
        details.push_back(k.detail);
    }
    std::vector<std::string> audited;
    for (const auto& row : rows_of_action("server.import"))
        audited.push_back(row.detail.value_or("(none)"));
    EXPECT_EQ(audited, details);
    auto bad = record({a}, "keepass");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.text.find("unknown variant `keepass`"), std::string::npos) << bad.text;
}

TEST_F(Batches, RecordingPurgesRowsOfServersThatAreGone) {
    const std::string a = add("a");
    const std::string b = add("b");
    const std::string first = recorded({a, b});
    // Gone behind the application's back, as another tool or an older version might leave it.
    exec("DELETE FROM servers WHERE id = '" + b + "'");
    exec(
        "INSERT INTO import_batch_servers (batch_id, position, server_id, stamp) VALUES ('"
        "old-batch', 0, 'long-gone', 'x')");
    EXPECT_EQ(rows_of(first), "0:" + a + ",1:" + b);
    recorded({a});
    EXPECT_EQ(rows_of(first), "0:" + a);
    EXPECT_EQ(rows_of("old-batch"), "");
}

TEST_F(Batches, UndoRemovesWhatNobodyChangedLastFirst) {
    const std::string bastion = add("bastion");
    const std::string server = add("server", {}, {bastion});
    const std::string batch = recorded({bastion, server});
    auto report = undo(batch);
    ASSERT_TRUE(report.ok) << report.text;
    EXPECT_EQ(report.value, (json{{"removed", 2}, {"kept", 0}, {"failed", 0}}));
    EXPECT_EQ(names(), "");
    auto again = undo(batch);
    EXPECT_EQ(again.field(), "batch");
    EXPECT_EQ(again.message(), kNothingLeft);
    const auto deletes = rows_of_action("server.delete");
    ASSERT_EQ(deletes.size(), 2u);
    for (const auto& row : deletes) {
        EXPECT_EQ(row.outcome, "ok");
        EXPECT_EQ(row.detail, "undo of an inventory import");
    }
}

TEST_F(Batches, UndoKeepsServersChangedSinceAndCountsThem) {
    const std::string other_bastion = add("other-bastion");
    const std::string hop = add("hop");
    const std::string renamed = add("renamed");
    const std::string tunnelled = add("tunnelled");
    const std::string alerted = add("alerted");
    const std::string rerouted = add("rerouted", {}, {hop});
    const std::string deleted = add("deleted");
    const std::string untouched = add("untouched");
    const std::string batch = recorded({renamed, tunnelled, alerted, rerouted, deleted, untouched});
    exec("UPDATE servers SET name = 'renamed!', updated_at = '2030-01-01T00:00:00Z' WHERE id = '" +
         renamed + "'");
    add_tunnel(tunnelled);
    add_alert_rule(alerted);
    ASSERT_TRUE(call("server_route_save", {{"serverId", rerouted}, {"hops", {other_bastion}}}).ok);
    exec("UPDATE server_route_hops SET updated_at = '2030-01-01T00:00:00Z' WHERE server_id = '" +
         rerouted + "'");
    ASSERT_TRUE(call("server_delete", {{"id", deleted}}).ok);
    auto report = undo(batch);
    ASSERT_TRUE(report.ok) << report.text;
    EXPECT_EQ(report.value, (json{{"removed", 1}, {"kept", 4}, {"failed", 0}}));
    EXPECT_EQ(names(), "alerted,hop,other-bastion,renamed!,rerouted,tunnelled");
    EXPECT_EQ(undo(batch).message(), kNothingLeft);
    const auto undos = rows_of_action("server.import_undo");
    ASSERT_EQ(undos.size(), 2u);
    EXPECT_EQ(undos[0].outcome, "ok");
    EXPECT_EQ(undos[0].detail, "removed 1, kept 4 changed since, 0 not removed");
    EXPECT_EQ(undos[1].outcome, "failed");
}

TEST_F(Batches, ABastionOfAnotherServerStaysUntilItsRouteIsGone) {
    const std::string bastion = add("bastion");
    const std::string imported = add("imported");
    const std::string renamed = add("renamed");
    const std::string outside = add("outside", {}, {bastion});
    const std::string batch = recorded({bastion, imported, renamed});
    exec("UPDATE servers SET updated_at = '2030-01-01T00:00:00Z' WHERE id = '" + renamed + "'");
    auto first = undo(batch);
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value, (json{{"removed", 1}, {"kept", 1}, {"failed", 1}}));
    EXPECT_EQ(rows_of(batch), "0:" + bastion);
    ASSERT_TRUE(call("server_route_save", {{"serverId", outside}, {"hops", json::array()}}).ok);
    auto second = undo(batch);
    ASSERT_TRUE(second.ok) << second.text;
    EXPECT_EQ(second.value, (json{{"removed", 1}, {"kept", 0}, {"failed", 0}}));
    EXPECT_EQ(names(), "outside,renamed");
    // Two successful undos of one batch within seconds with different results keep an entry
    // each.
    const auto undos = rows_of_action("server.import_undo");
    ASSERT_EQ(undos.size(), 2u);
    EXPECT_EQ(undos[0].count, 1);
    EXPECT_EQ(undos[0].detail, "removed 1, kept 1 changed since, 1 not removed");
    EXPECT_EQ(undos[1].count, 1);
    EXPECT_NE(undos[1].detail, undos[0].detail);
}

TEST_F(Batches, ImportUpdateMergesNameTagsFolderAndNotes) {
    struct Case {
        std::string label;
        json stored;             // fields of the saved server
        json metadata;           // the imported metadata
        json expected;           // fields after the merge (those named)
        std::string field = {};  // a refusal's field
        std::string message = {};
    } cases[] = {
        {"a blank name is kept",
         {},
         {{"name", " \t "}, {"tags", json::array()}, {"notes", ""}},
         {{"name", "srv"}}},
        {"a name is trimmed",
         {},
         {{"name", "  new  "}, {"tags", json::array()}, {"notes", ""}},
         {{"name", "new"}}},
        {"tags differing in case are added, repeats once",
         {{"tags", {"web", "eu"}}},
         {{"name", ""}, {"tags", {"Web", "eu", "new", "new"}}, {"notes", ""}},
         {{"tags", {"web", "eu", "Web", "new"}}}},
        {"notes already inside are kept",
         {{"notes", "first line\nsecond line  \n"}},
         {{"name", ""}, {"tags", json::array()}, {"notes", "  second line "}},
         {{"notes", "first line\nsecond line  \n"}}},
        {"old notes lose their trailing white space",
         {{"notes", "old \n\t"}},
         {{"name", ""}, {"tags", json::array()}, {"notes", " new\n"}},
         {{"notes", "old\n\nnew"}}},
        {"notes on a server without any",
         {},
         {{"name", ""}, {"tags", json::array()}, {"notes", "fresh"}},
         {{"notes", "fresh"}}},
        {"a group",
         {{"group_name", "a"}},
         {{"name", ""}, {"tags", json::array()}, {"group_name", " x / y "}, {"notes", ""}},
         {{"group_name", "x/y"}}},
        {"separators and blanks leave the group",
         {{"group_name", "a/b"}},
         {{"name", ""}, {"tags", json::array()}, {"group_name", " / // "}, {"notes", ""}},
         {{"group_name", "a/b"}}},
        {"a control character in the group",
         {},
         {{"name", ""}, {"tags", json::array()}, {"group_name", "a\u0007b"}, {"notes", ""}},
         {},
         "group_name",
         "the group name must be a single line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = add("srv", c.stored);
        auto answer = call("server_import_update", {{"id", id}, {"metadata", c.metadata}});
        auto got = call("server_get", {{"id", id}});
        ASSERT_TRUE(got.ok) << got.text;
        if (!c.field.empty()) {
            EXPECT_EQ(answer.field(), c.field);
            EXPECT_EQ(answer.message(), c.message);
        } else {
            ASSERT_TRUE(answer.ok) << answer.text;
            EXPECT_TRUE(answer.value.is_null());
            for (auto& [key, value] : c.expected.items())
                EXPECT_EQ(got.value[key], value) << key;
        }
        ASSERT_TRUE(call("server_delete", {{"id", id}}).ok);
    }
    const auto saves = rows_of_action("server.save");
    const auto merges = std::count_if(saves.begin(), saves.end(), [](const AuditRow& row) {
        return row.outcome == "ok" && row.detail == "metadata updated by an inventory import";
    });
    EXPECT_EQ(merges, 8);
    EXPECT_EQ(
        saves.back().detail,
        "metadata updated by an inventory import \u00b7 validation.invalid_value (group_name)");
}

TEST_F(Batches, ImportUpdateRefusalsAndWhatItReloads) {
    const json metadata = {{"name", "n"}, {"tags", json::array()}, {"notes", ""}};
    auto unknown = call("server_import_update", {{"id", "no-such-id"}, {"metadata", metadata}});
    EXPECT_EQ(unknown.code(), "internal.unexpected");
    EXPECT_EQ(unknown.message(), kInternal);

    const std::string managed = add("managed", {{"group_name", "Acme servers"}});
    exec("UPDATE servers SET org_grant_id = 'grant-1', org_id = 'org-1' WHERE id = '" + managed +
         "'");
    auto refused = call("server_import_update", {{"id", managed}, {"metadata", metadata}});
    std::expected<void, DomainError> expected;
    {
        auto c = state->db.lock();
        expected = commands::servers::require_server_edit(*c, managed, std::string("dev"));
    }
    ASSERT_FALSE(expected);
    const json gate = expected.error().to_json();
    EXPECT_EQ(refused.code(), gate["code"]);
    EXPECT_EQ(refused.message(), gate["message"]);
    EXPECT_EQ(refused.value["context"], gate["context"]);
    EXPECT_NE(refused.message().find("Managed by"), std::string::npos) << refused.message();

    // A server of a password identity takes the identity's current password.
    auto identity = call("identity_save", {{"input",
                                            {{"name", "ops"},
                                             {"username", "ops"},
                                             {"auth_type", "password"},
                                             {"secret", "first-password-1"}}}});
    ASSERT_TRUE(identity.ok) << identity.text;
    const std::string identity_id = identity.value["identity"]["id"];
    const std::string linked =
        save(server("linked", {{"auth_type", "password"}, {"private_key_path", nullptr}}),
             {{"identity_id", identity_id}, {"overrides", json::array()}});
    ASSERT_TRUE(vault::platform::set_secret("identity::" + identity_id, "second-password-2"));
    auto merged = call("server_import_update", {{"id", linked}, {"metadata", metadata}});
    ASSERT_TRUE(merged.ok) << merged.text;
    auto stored = vault::platform::get_secret("server::" + linked);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, "second-password-2");

    // A merge after the recording is a change the undo keeps.
    const std::string batch = recorded({linked});
    ASSERT_TRUE(call("server_import_update", {{"id", linked}, {"metadata", metadata}}).ok);
    auto report = undo(batch);
    EXPECT_EQ(report.value, (json{{"removed", 0}, {"kept", 1}, {"failed", 0}}));
}

}  // namespace
}  // namespace klv::test
