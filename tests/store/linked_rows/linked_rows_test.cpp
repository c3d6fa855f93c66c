// The row operations that reach into neighbouring subsystems, on a real, migrated database file
// (tests/store/rows/rows_fixture.hpp): the load of a profile with its bastion route and its
// refusals, the whole save with its credential reference and identity links, read back by the
// sqlite3 tool too, and the save of a runbook with its version history.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/rows_fixture.hpp"
#include "store/rows/servers.hpp"
#include "support/process.hpp"

namespace klv::test {
namespace {

using runbook_versions::VersionSource;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The fixtures keep the names of tests/store/rows/, so that a case is found by the same name.
class ServerRowsTest : public RowsTest {};
class CoreRowsTest : public RowsTest {};

// --- loading ---------------------------------------------------------------------------------

TEST_F(ServerRowsTest, UnsafeStoredProfileFailsLoadsButStillLists) {
    plant_server("s1", "evil");
    exec("UPDATE servers SET host = '-oProxyCommand=touch' WHERE id = 's1'");
    const std::string expected =
        "stored server profile 'evil' is unsafe: host must not start with '-'; edit or delete it";
    auto loaded = database::load_profile(db_, "s1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), expected);
    auto got = database::get_server(db_, "s1");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), expected);
    auto list = database::list_servers(db_);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
}

TEST_F(ServerRowsTest, MissingProfileIsNothingForLoadAndAnErrorForGet) {
    auto loaded = database::load_profile(db_, "nope");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_FALSE(database::get_server(db_, "nope"));
}

// --- bastion routes ----------------------------------------------------------------------------

TEST_F(ServerRowsTest, GetServerLoadsTheSavedRouteInPositionOrder) {
    plant_server("target", "target");
    plant_server("b1", "first bastion");
    plant_server("b2", "second bastion");
    exec(
        "INSERT INTO server_route_hops (server_id, position, hop_server_id, updated_at) VALUES "
        "('target', 1, 'b2', 'x'), ('target', 0, 'b1', 'x')");
    auto s = database::get_server(db_, "target");
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_EQ(s->route.size(), 2u);
    EXPECT_EQ(s->route[0].server.name, "first bastion");
    EXPECT_EQ(s->route[1].server.name, "second bastion");
    // Only the load before connecting resolves the route.
    auto plain = database::load_profile(db_, "target");
    ASSERT_TRUE(plain && *plain);
    EXPECT_TRUE((*plain)->route.empty());
}

TEST_F(ServerRowsTest, LegacyJumpHostBecomesAOneHopRoute) {
    plant_server("target", "target");
    exec(
        "INSERT INTO jump_hosts (server_id, host, port, username, private_key_path, updated_at) "
        "VALUES ('target', 'jump.example', 2222, 'hop', '', 'x')");
    auto s = database::get_server(db_, "target");
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_EQ(s->route.size(), 1u);
    EXPECT_EQ(s->route[0].server.host, "jump.example");
    EXPECT_EQ(s->route[0].server.port, 2222);
    EXPECT_EQ(s->route[0].server.username, "hop");
}

TEST_F(ServerRowsTest, BrokenRouteFailsOnlyTheLoadBeforeConnecting) {
    struct Case {
        const char* what;
        const char* sql;
        const char* cause;
    } cases[] = {
        {"bastion deleted", "INSERT INTO server_route_hops VALUES ('target', 0, 'gone', 'x')",
         "bastion server gone no longer exists"},
        {"server is its own bastion",
         "INSERT INTO server_route_hops VALUES ('target', 0, 'target', 'x')",
         "a server cannot be a bastion of its own route"},
        {"bastion twice",
         "INSERT INTO server_route_hops VALUES ('target', 0, 'b1', 'x'), ('target', 1, 'b1', 'x')",
         "bastion 'bastion' appears more than once in the route"},
        {"unusable bastion",
         "UPDATE servers SET host = 'bad host' WHERE id = 'b1';"
         "INSERT INTO server_route_hops VALUES ('target', 0, 'b1', 'x')",
         "bastion 'bastion' (hop 1): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        exec("DELETE FROM server_route_hops; DELETE FROM servers;");
        plant_server("target", "target");
        plant_server("b1", "bastion");
        exec(c.sql);
        auto s = database::get_server(db_, "target");
        ASSERT_FALSE(s);
        EXPECT_THAT(s.error().display(),
                    HasSubstr("the bastion route configured for 'target' is invalid ("));
        EXPECT_THAT(s.error().display(), HasSubstr(c.cause));
        EXPECT_THAT(s.error().display(), ::testing::EndsWith("); fix or remove it"));
        EXPECT_TRUE(database::load_profile(db_, "target"));
    }
}

// --- saving ----------------------------------------------------------------------------------

struct CredentialRow {
    std::string id, ref, auth, created;
};

class ServerSaveTest : public ServerRowsTest {
  protected:
    CredentialRow credential() {
        return {text("SELECT id FROM credentials"), text("SELECT secret_ref FROM credentials"),
                text("SELECT auth_type FROM credentials"),
                text("SELECT created_at FROM credentials")};
    }
    Result<std::string> save(const models::ServerInput& in, bool secret_changed = false,
                             bool clear = false, identities::ServerLinksInput links = {}) {
        return database::write_server_profile(db_, in, models::server_secret_ref(*in.id),
                                              secret_changed, clear, links);
    }
};

TEST_F(ServerSaveTest, CredentialReferenceIsKeptReplacedOrCleared) {
    auto in = valid_server_input();
    in.id = "s1";
    ASSERT_TRUE(save(in));
    auto first = credential();
    EXPECT_EQ(first.ref, "server::s1");
    EXPECT_EQ(first.auth, "key");

    ASSERT_TRUE(save(in));  // same reference and type, secret unchanged: row untouched
    auto same = credential();
    EXPECT_EQ(same.id, first.id);
    EXPECT_EQ(same.created, first.created);

    ASSERT_TRUE(save(in, /*secret_changed=*/true));
    auto replaced = credential();
    EXPECT_NE(replaced.id, first.id);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM credentials"), 1);

    in.auth_type = "password";  // a new type is recorded even without a new secret
    ASSERT_TRUE(save(in));
    EXPECT_EQ(credential().auth, "password");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM credentials"), 1);

    ASSERT_TRUE(save(in, true, /*clear=*/true));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM credentials"), 0);
}

TEST_F(ServerSaveTest, InvalidInputWritesNothing) {
    auto in = valid_server_input();
    in.id = "s1";
    in.protocols = {"gopher"};
    auto id = save(in);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "unsupported protocol: gopher");
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM servers"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM credentials"), 0);
}

TEST_F(ServerSaveTest, IdentityLinksAreStoredSortedAndAMissingIdentityFails) {
    exec(
        "INSERT INTO identities (id, name, username, auth_type, created_at, updated_at) VALUES "
        "('id1', 'deploy', 'deploy', 'key', 'x', 'x')");
    auto in = valid_server_input();
    in.id = "s1";
    ASSERT_TRUE(save(in, false, false, {"id1", {"username", "bogus", "port", "username"}}));
    EXPECT_EQ(text("SELECT identity_id FROM servers"), "id1");
    EXPECT_EQ(text("SELECT overrides_json FROM servers"), R"(["port","username"])");

    ASSERT_TRUE(save(in, false, false, {}));
    EXPECT_EQ(text("SELECT identity_id FROM servers"), "<null>");
    EXPECT_EQ(text("SELECT overrides_json FROM servers"), "<null>");

    // Inside the caller's transaction, the failed save leaves the profile as it was.
    auto tx = sqlite::Transaction::begin(db_);
    ASSERT_TRUE(tx);
    auto renamed = in;
    renamed.name = "renamed";
    auto failed = save(renamed, false, false, {"gone", {}});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the identity no longer exists");
    tx->rollback();
    EXPECT_EQ(text("SELECT name FROM servers"), "web");
}

// --- the file seen from outside ------------------------------------------------------------------

TEST_F(ServerRowsTest, TheSqliteToolReadsWhatWasSaved) {
    auto in = valid_server_input("seen outside");
    in.id = "s1";
    in.tags = {"a'b"};
    ASSERT_TRUE(database::write_server_profile(db_, in, "server::s1", true, false,
                                               identities::ServerLinks{}));
    db_.close();
    auto r = run_process({"/usr/bin/env", "sqlite3", db_path().string(),
                          "SELECT name, tags_json, secret_ref FROM servers JOIN credentials ON "
                          "credentials.server_id = servers.id"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "seen outside|[\"a'b\"]|server::s1\n");
}

// --- runbooks ----------------------------------------------------------------------------------

TEST_F(CoreRowsTest, SavingARunbookWritesTheRowAndItsVersions) {
    auto id = database::save_runbook_from(db_, "Disk", "usage", "steps: []\n", "chosen-id",
                                          VersionSource::save);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*id, "chosen-id");
    auto rb = database::get_runbook(db_, "chosen-id");
    ASSERT_TRUE(rb);
    EXPECT_FALSE(rb->builtin);
    EXPECT_EQ(rb->created_at, rb->updated_at);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runbook_versions"), 1);

    // The same content again adds no version; a change adds version 2.
    ASSERT_TRUE(
        database::save_runbook_from(db_, "Disk", "usage", "steps: []\n", *id, VersionSource::save));
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM runbook_versions"), 1);
    ASSERT_TRUE(database::save_runbook_from(db_, "Disk", "usage", "steps: [x]\n", *id,
                                            VersionSource::restore, 1u));
    EXPECT_EQ(scalar("SELECT MAX(number) FROM runbook_versions"), 2);
    EXPECT_EQ(text("SELECT source FROM runbook_versions WHERE number = 2"), "restore");
    EXPECT_EQ(scalar("SELECT restored_from FROM runbook_versions WHERE number = 2"), 1);
    EXPECT_EQ(text("SELECT restored_from FROM runbook_versions WHERE number = 1"), "<null>");

    auto fresh = database::save_runbook_from(db_, "New", "", "steps: []\n", std::nullopt,
                                             VersionSource::sync);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->size(), 36u);
}

TEST_F(CoreRowsTest, SavingABuiltInRunbookKeepsItBuiltIn) {
    exec(
        "INSERT INTO runbooks (id, name, description, content_yaml, builtin, created_at, "
        "updated_at) VALUES ('b', 'zeta', '', 'a', 1, 'x', 'x'), ('u', 'Alpha', '', 'a', 0, 'x', "
        "'x'), ('v', 'beta', '', 'a', 0, 'x', 'x')");
    ASSERT_TRUE(database::save_runbook_from(db_, "zeta", "", "b", std::string("b"),
                                            VersionSource::builtin));
    auto list = database::list_runbooks(db_);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& r : *list)
        ids.push_back(r.id);
    EXPECT_THAT(ids, ElementsAre("b", "u", "v"));
    EXPECT_TRUE((*list)[0].builtin);
    EXPECT_EQ((*list)[0].content_yaml, "b");
    EXPECT_EQ(text("SELECT author FROM runbook_versions WHERE runbook_id = 'b'"), "");

    auto missing = database::get_runbook(db_, "nope");
    EXPECT_FALSE(missing);
}

}  // namespace
}  // namespace klv::test
