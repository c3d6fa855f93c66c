// The server profile rows on a real, migrated database file: decoding and listing, the checks of
// submitted profiles, the upsert with its option columns, and the delete with its dependent rows.
// (The whole save with credential references and identity links, and the load with its bastion
// route: tests/store/linked_rows/.)

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "models/anydesk_target.hpp"
#include "rows_fixture.hpp"
#include "store/rows/servers.hpp"

namespace klv::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> names(const std::vector<models::Server>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers)
        out.push_back(s.name);
    return out;
}

class ServerRowsTest : public RowsTest {};

// --- reading -----------------------------------------------------------------------------------

TEST_F(ServerRowsTest, BadJsonColumnsReadAsEmptyListsAndDefaultOptions) {
    plant_server("s1", "lenient", ", protocols_json, tags_json, ssh_options_json",
                 ", 'not json', '[1,2]', '{'");
    plant_server("s2", "nulls");  // option columns NULL, lists at their defaults
    auto list = database::list_servers(db_);
    ASSERT_TRUE(list) << list.error().display();
    ASSERT_EQ(list->size(), 2u);
    const auto& bad = (*list)[0];
    EXPECT_EQ(bad.name, "lenient");
    EXPECT_TRUE(bad.protocols.empty());
    EXPECT_TRUE(bad.tags.empty());
    EXPECT_EQ(bad.ssh_options, models::SshOptions{});
    EXPECT_EQ((*list)[1].ssh_options, models::SshOptions{});
    EXPECT_THAT((*list)[1].protocols, ElementsAre("ssh"));
}

TEST_F(ServerRowsTest, EachRowKeepsItsOwnOptionsInAList) {
    const char* options[] = {R"('{"keepalive_secs":30}')",
                             R"('{"keepalive_secs":30}')",
                             "NULL",
                             R"('{"keepalive_secs":60}')",
                             "'{'",
                             R"('{"keepalive_secs":30}')"};
    for (int n = 0; n < 6; ++n)
        plant_server(fmt::format("s{}", n), fmt::format("n{}", n), ", ssh_options_json",
                     fmt::format(", {}", options[n]));
    auto list = database::list_servers(db_);
    ASSERT_TRUE(list) << list.error().display();
    std::vector<std::optional<std::uint32_t>> keepalive;
    for (const auto& s : *list)
        keepalive.push_back(s.ssh_options.keepalive_secs);
    EXPECT_THAT(keepalive, ElementsAre(30u, 30u, std::nullopt, 60u, std::nullopt, 30u));
}

TEST_F(ServerRowsTest, ListColumnsOfEveryShapeReadLikeTheGeneralReader) {
    // Plain compact lists take a short path; every other shape must read as the general JSON
    // reader reads it, and what does not decode as a list of texts reads as empty.
    struct Case {
        const char* stored;  // SQL literal
        std::vector<std::string> expected;
    } cases[] = {
        {R"('["ssh","sftp"]')", {"ssh", "sftp"}},
        {"'[]'", {}},
        {R"('[ "ssh" , "rdp" ]')", {"ssh", "rdp"}},
        {R"('["a\"b","c\\d"]')", {"a\"b", "c\\d"}},
        {R"('["\u00e9t\u00e9"]')", {"\u00e9t\u00e9"}},
        {"'[\"\u00e9t\u00e9\",\"x\"]'", {"\u00e9t\u00e9", "x"}},
        {R"('["a",]')", {}},
        {R"('["a",1]')", {}},
        {R"('["a""b"]')", {}},
        {R"('"ssh"')", {}},
        {"''", {}},
        {"'['", {}},
        {"'[\"'", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        exec("DELETE FROM servers");
        plant_server("s", "s", ", protocols_json, tags_json", fmt::format(", {0}, {0}", c.stored));
        auto list = database::list_servers(db_);
        ASSERT_TRUE(list) << list.error().display();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ(list->front().protocols, c.expected);
        EXPECT_EQ(list->front().tags, c.expected);
    }
}

TEST_F(ServerRowsTest, ListOrderMatchesTheDatabaseOrderingOnAShuffledInventory) {
    // Many rows in no particular order, with repeated names and groups, so that reordering
    // follows long chains and equal keys must keep the table's order.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    const char* names[] = {"web", "Web", "db", "DB-1", "db-1", "cache", "z", "", "mail", "Mail"};
    const char* groups[] = {"NULL", "'prod'", "'Prod'", "'dev'", "''", "'prod/eu'"};
    for (int i = 0; i < 400; ++i)
        exec(fmt::format(
            "INSERT INTO servers (id, name, host, username, group_name, created_at, updated_at) "
            "VALUES ('id{:04}', '{}{}', 'h', 'u', {}, 't', 't')",
            i, names[next(std::size(names))], next(3) == 0 ? "" : "x",
            groups[next(std::size(groups))]));
    auto list = database::list_servers(db_);
    ASSERT_TRUE(list) << list.error().display();
    auto q = db_.prepare(
        "SELECT id FROM servers ORDER BY group_name IS NULL, "
        "group_name, name COLLATE NOCASE, rowid");
    ASSERT_TRUE(q);
    std::vector<std::string> expected, got;
    while (*q->step())
        expected.push_back(*q->row().text("id"));
    for (const auto& s : *list)
        got.push_back(s.id);
    EXPECT_EQ(got, expected);
}

TEST_F(ServerRowsTest, AnOlderTableWithoutAnOptionColumnListsOnlyWhileEmpty) {
    // The command line reads files that it does not upgrade.
    exec("ALTER TABLE servers DROP COLUMN monitoring_links_json");
    auto empty = database::list_servers(db_);
    ASSERT_TRUE(empty) << empty.error().display();
    EXPECT_TRUE(empty->empty());
    plant_server("s1", "old");
    auto list = database::list_servers(db_);
    ASSERT_FALSE(list);
    EXPECT_THAT(list.error().display(), HasSubstr("monitoring_links_json"));
}

TEST_F(ServerRowsTest, ARowOfTheWrongShapeFailsTheWholeList) {
    struct Case {
        const char* what;
        const char* columns;
        const char* values;
        const char* column_named;
    } cases[] = {
        {"port above 65535", ", port", ", 70000", "port"},
        {"negative ftp port", ", ftp_port", ", -1", "ftp_port"},
        {"port as text", ", port", ", 'twenty-two'", "port"},
        {"notes as bytes", ", notes", ", X'4142'", "notes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM servers");
        plant_server("good", "good");
        plant_server("bad", "bad", c.columns, c.values);
        auto list = database::list_servers(db_);
        ASSERT_FALSE(list);
        EXPECT_THAT(list.error().display(), HasSubstr(c.column_named));
    }
}

TEST_F(ServerRowsTest, ListsGroupsInByteOrderThenUngroupedByNameIgnoringCase) {
    plant_server("1", "zulu", ", group_name", ", 'b'");
    plant_server("2", "Beta", ", group_name", ", 'B'");
    plant_server("3", "alpha", ", group_name", ", 'B'");
    plant_server("4", "mike", ", group_name", ", 'a'");
    plant_server("5", "Charlie");
    plant_server("6", "bravo");
    auto list = database::list_servers(db_);
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_THAT(names(*list), ElementsAre("alpha", "Beta", "mike", "zulu", "bravo", "Charlie"));
}

TEST_F(ServerRowsTest, ListOrderMatchesTheDatabaseOrderingOnAwkwardNames) {
    // Names where ASCII folding, byte order, prefixes and non-ASCII letters decide the order.
    const char* names[] = {"_x", "A", "a",  "ab", "Ab", "AB", "a b", "\u00c4rger", "\u00e4rger",
                           "z",  "Z", "zz", "",   "[",  "`",  "0",   "a\u0301"};
    const char* groups[] = {"NULL", "'B'", "'b'", "'a'", "''", "'\u00e4'"};
    int n = 0;
    for (const char* group : groups)
        for (const char* name : names) {
            std::string id = fmt::format("s{:03}", n++);
            exec(
                fmt::format("INSERT INTO servers (id, name, host, username, group_name, "
                            "created_at, updated_at) VALUES ('{}', '{}', 'h', 'u', {}, 't', 't')",
                            id, name, group));
        }
    auto list = database::list_servers(db_);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), static_cast<std::size_t>(n));
    auto q = db_.prepare(
        "SELECT id FROM servers ORDER BY group_name IS NULL, "
        "group_name, name COLLATE NOCASE, rowid");
    ASSERT_TRUE(q);
    std::vector<std::string> expected, got;
    while (*q->step())
        expected.push_back(*q->row().text("id"));
    for (const auto& s : *list)
        got.push_back(s.id);
    EXPECT_EQ(got, expected);
}

TEST_F(ServerRowsTest, CountsIdsAndTunnelIds) {
    auto empty = database::count_servers(db_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);
    plant_server("a", "a");
    plant_server("b", "b");
    exec(
        "INSERT INTO tunnels (id, server_id, type, local_port, status, created_at) VALUES "
        "('t1', 'a', 'local', 8080, 'stopped', 'x'), ('t2', 'b', 'local', 8081, 'stopped', 'x')");
    EXPECT_EQ(*database::count_servers(db_), 2u);
    auto ids = database::server_ids(db_);
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (std::unordered_set<std::string>{"a", "b"}));
    auto tunnels = database::tunnel_ids_for_server(db_, "a");
    ASSERT_TRUE(tunnels);
    EXPECT_THAT(*tunnels, ElementsAre("t1"));
}

// --- checks ------------------------------------------------------------------------------------

TEST(ConnectionTarget, RefusesOptionLikeSpacedOrAddressedValues) {
    struct Case {
        std::string host, user, message;
    } cases[] = {
        {"web.example", "ops", ""},
        {"", "", ""},
        {"-oProxyCommand=x", "ops", "host must not start with '-'"},
        {"web", "-l", "username must not start with '-'"},
        {"web ", "ops", "host must not contain whitespace or control characters"},
        {"web\u00a0x", "ops", "host must not contain whitespace or control characters"},
        {"web", "o\x7fps", "username must not contain whitespace or control characters"},
        {"web", "o\u0085ps", "username must not contain whitespace or control characters"},
        {"root@web", "ops", "host must not contain '@'"},
        {"web", "ops@corp", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " / " + c.user);
        auto st = database::validate_connection_target(c.host, c.user);
        if (c.message.empty())
            EXPECT_TRUE(st);
        else
            EXPECT_EQ(st ? "" : st.error().message(), c.message);
    }
}

TEST(ServerInputCheck, EachRuleGivesItsMessageInOrder) {
    using Edit = std::function<void(models::ServerInput&)>;
    struct Case {
        const char* what;
        Edit edit;
        std::string message;
    } cases[] = {
        {"valid", [](auto&) {}, ""},
        {"blank name", [](auto& i) { i.name = "  "; }, "name, host and username are required"},
        {"blank user, bad host",
         [](auto& i) {
             i.username = "";
             i.host = "-x";
         },
         "name, host and username are required"},
        {"host with trailing blank", [](auto& i) { i.host = "web "; },
         "host must not contain whitespace or control characters"},
        {"username with hyphen", [](auto& i) { i.username = "-x"; },
         "username must not start with '-'"},
        {"port 0", [](auto& i) { i.port = 0; }, "SSH port must be between 1 and 65535"},
        {"ftp port 0", [](auto& i) { i.ftp_port = 0; }, "FTP port must be between 1 and 65535"},
        {"vnc port 0", [](auto& i) { i.vnc_port = 0; }, "VNC port must be between 1 and 65535"},
        {"rdp before vnc",
         [](auto& i) {
             i.vnc_port = 0;
             i.rdp_port = 0;
         },
         "RDP port must be between 1 and 65535"},
        {"auth type", [](auto& i) { i.auth_type = "Key"; }, "unsupported authentication type"},
        {"no protocols", [](auto& i) { i.protocols.clear(); }, "at least one protocol is required"},
        {"protocol case",
         [](auto& i) {
             i.protocols = {"ssh", "SSH"};
         },
         "unsupported protocol: SSH"},
        {"empty anydesk id", [](auto& i) { i.anydesk_id = ""; },
         std::string(anydesk_adapter::kInvalidTargetMessage)},
        {"anydesk without id", [](auto& i) { i.protocols = {"anydesk"}; },
         "AnyDesk needs an AnyDesk ID or alias"},
        {"anydesk with id",
         [](auto& i) {
             i.protocols = {"anydesk"};
             i.anydesk_id = "123456789";
         },
         ""},
        {"telnet port 0",
         [](auto& i) {
             i.console_options = models::ConsoleOptions{};
             i.console_options->telnet_port = 0;
         },
         "Telnet port must be between 1 and 65535"},
        {"serial without options", [](auto& i) { i.protocols = {"serial"}; }, ""},
        {"serial options without port",
         [](auto& i) {
             i.protocols = {"serial"};
             i.console_options = models::ConsoleOptions{};
         },
         "a serial console needs a serial port"},
        {"bad icon",
         [](auto& i) {
             i.appearance = models::ServerAppearance{"bad icon!", {}};
         },
         "the server icon name is invalid"},
        {"ftp with key", [](auto& i) { i.protocols = {"ftp"}; },
         "FTP profiles require password authentication"},
        {"ftp with password",
         [](auto& i) {
             i.protocols = {"ftp"};
             i.auth_type = "password";
         },
         ""},
        {"blank environment", [](auto& i) { i.environment = " \t"; }, "an environment is required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = valid_server_input();
        c.edit(in);
        auto st = database::validate_server_input(in);
        EXPECT_EQ(st ? "" : st.error().message(), c.message);
    }
}

// --- writing -----------------------------------------------------------------------------------

TEST_F(ServerRowsTest, UpsertInsertsUnderAGivenIdAndRoundTripsEveryField) {
    auto in = valid_server_input();
    in.id = "fixed-id";
    in.ftp_port = 2121;
    in.anydesk_id = "123456789";
    in.tags = {"db", "eu"};
    in.group_name = "prod/eu";
    in.notes = "primary";
    in.private_key_path = "/keys/id";
    in.secret = "hunter2-secret";
    auto id = database::upsert_server(db_, in);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*id, "fixed-id");
    auto s = database::load_profile(db_, "fixed-id");
    ASSERT_TRUE(s && *s);
    const auto& server = **s;
    EXPECT_EQ(server.created_at, server.updated_at);
    EXPECT_EQ(server.ftp_port, 2121);
    EXPECT_EQ(server.rdp_port, std::nullopt);
    EXPECT_EQ(server.anydesk_id, "123456789");
    EXPECT_THAT(server.tags, ElementsAre("db", "eu"));
    EXPECT_EQ(server.group_name, "prod/eu");
    EXPECT_TRUE(server.route.empty());
    EXPECT_EQ(text("SELECT protocols_json FROM servers"), R"(["ssh","sftp"])");
    EXPECT_EQ(text("SELECT ssh_options_json FROM servers"), "<null>");
    // The one-time secret never reaches the file.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM servers WHERE instr(servers.notes || name || host || "
                     "username || protocols_json || tags_json, 'hunter2') > 0"),
              0);

    auto fresh = database::upsert_server(db_, valid_server_input("other"));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 36u);
}

TEST_F(ServerRowsTest, UpsertKeepsAbsentOptionsAndReplacesPresentOnes) {
    auto in = valid_server_input();
    in.ssh_options = models::SshOptions{};
    in.ssh_options->keepalive_secs = 30;
    in.appearance = models::ServerAppearance{"server", {}};
    auto id = database::upsert_server(db_, in);
    ASSERT_TRUE(id);
    std::string created = text("SELECT created_at FROM servers");

    auto again = valid_server_input("renamed");
    again.id = *id;
    ASSERT_TRUE(database::upsert_server(db_, again));  // no options: both kept
    auto s = database::load_profile(db_, *id);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->name, "renamed");
    EXPECT_EQ((*s)->ssh_options.keepalive_secs, 30u);
    EXPECT_EQ((*s)->appearance.icon, "server");
    EXPECT_EQ((*s)->created_at, created);

    again.ssh_options = models::SshOptions{};  // present: replaced by the defaults
    ASSERT_TRUE(database::upsert_server(db_, again));
    s = database::load_profile(db_, *id);
    EXPECT_EQ((*s)->ssh_options.keepalive_secs, std::nullopt);
    EXPECT_EQ((*s)->appearance.icon, "server");
}

TEST_F(ServerRowsTest, UpsertWithInvalidOptionsWritesNothing) {
    auto in = valid_server_input();
    in.ssh_options = models::SshOptions{};
    in.ssh_options->keepalive_secs = 1;
    auto id = database::upsert_server(db_, in);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "keepalive must be between 5 and 600 seconds");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM servers"), 0);
}

TEST_F(ServerRowsTest, DeleteRemovesDependentRowsOfThatServerOnly) {
    // With foreign keys off too: the rows must go because the delete names them, not because a
    // table happens to cascade (the import-batch rows have no foreign key at all).
    for (const bool foreign_keys : {true, false}) {
        SCOPED_TRACE(foreign_keys ? "foreign keys on" : "foreign keys off");
        exec(foreign_keys ? "PRAGMA foreign_keys=ON" : "PRAGMA foreign_keys=OFF");
        exec("DELETE FROM servers");
        for (const char* table :
             {"tunnels", "tunnel_policies", "credentials", "terminal_history", "server_route_hops",
              "alert_rules", "health_checks", "import_batch_servers"})
            exec(fmt::format("DELETE FROM {}", table));
        plant_server("a", "a");
        plant_server("b", "b");
        plant_server("c", "c");
        exec(R"sql(
INSERT INTO tunnels (id, server_id, type, local_port, status, created_at) VALUES
    ('ta', 'a', 'local', 1, 'stopped', 'x'), ('tb', 'b', 'local', 2, 'stopped', 'x');
INSERT INTO tunnel_policies (tunnel_id, autostart, auto_reconnect, health_interval_secs, updated_at)
    VALUES ('ta', 1, 1, 30, 'x'), ('tb', 1, 1, 30, 'x');
INSERT INTO credentials (id, server_id, secret_ref, auth_type, created_at) VALUES
    ('ca', 'a', 'server::a', 'key', 'x'), ('cb', 'b', 'server::b', 'key', 'x');
INSERT INTO terminal_history (server_id, command, last_used) VALUES ('a', 'ls', 1), ('b', 'ls', 1);
INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) VALUES
    ('a', 0, 'c', 'x'), ('b', 0, 'c', 'x');
INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, consecutive_samples,
                         cooldown_seconds, enabled, created_at, updated_at) VALUES
    ('ra', 'a', 'cpu', 'gt', 90, 3, 60, 1, 'x', 'x'), ('rb', 'b', 'cpu', 'gt', 90, 3, 60, 1, 'x', 'x');
INSERT INTO health_checks (id, server_id, name, spec_json, created_at, updated_at) VALUES
    ('ha', 'a', 'web', '{}', 'x', 'x'), ('hb', 'b', 'web', '{}', 'x', 'x');
INSERT INTO import_batch_servers (batch_id, position, server_id, stamp) VALUES
    ('batch', 0, 'a', 's'), ('batch', 1, 'b', 's');
)sql");
        ASSERT_TRUE(database::delete_server_rows(db_, "a"));
        for (const char* table :
             {"tunnels", "tunnel_policies", "credentials", "terminal_history", "server_route_hops",
              "alert_rules", "health_checks", "import_batch_servers"}) {
            SCOPED_TRACE(table);
            EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM {}", table)), 1);
        }
        EXPECT_EQ(text("SELECT group_concat(id) FROM servers"), "b,c");
        EXPECT_EQ(text("SELECT tunnel_id FROM tunnel_policies"), "tb");
        EXPECT_EQ(text("SELECT server_id FROM import_batch_servers"), "b");
        EXPECT_EQ(text("SELECT server_id FROM server_route_hops"), "b");
        ASSERT_TRUE(database::delete_server_rows(db_, "nobody"));
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM servers"), 2);
    }
    exec("PRAGMA foreign_keys=ON");
}

}  // namespace
}  // namespace klv::test
