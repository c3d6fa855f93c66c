// The route module over a real SQLite file: the login choice of a hop, the stored route, the
// checks before a route is saved, the store with its legacy mirror and savepoint, and the
// start-up listing of routes that no longer validate.

#include "inventory/route.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/rows/rows_fixture.hpp"
#include "store/rows/servers.hpp"
#include "sync/store/identity_gate.hpp"
#include "sync/store/worker.hpp"

namespace klv::test {
namespace {

using models::HopAuth;
using models::RouteHop;
using ::testing::HasSubstr;

TEST(RouteHopAuth, LoginChoice) {
    struct Case {
        const char* name;
        bool legacy;
        std::string auth_type;
        std::optional<std::string> key;
        HopAuth expected;
    };
    const Case cases[] = {
        {"saved password wins over a key", false, "password", "/k/id", {HopAuth::Kind::password}},
        {"saved key file", false, "key", "/k/id", {HopAuth::Kind::key_file, "/k/id"}},
        {"saved blank key path is the agent", false, "key", "  ", {HopAuth::Kind::agent}},
        {"saved without key path", false, "key", std::nullopt, {HopAuth::Kind::agent}},
        {"legacy with key", true, "key", "/k/jump", {HopAuth::Kind::key_file, "/k/jump"}},
        {"legacy without key", true, "key", std::nullopt, {HopAuth::Kind::agent}},
        {"legacy never uses a password", true, "password", std::nullopt, {HopAuth::Kind::agent}},
    };
    for (const auto& c : cases) {
        models::Server s;
        s.auth_type = c.auth_type;
        s.private_key_path = c.key;
        auto hop = c.legacy ? RouteHop::from_legacy(s) : RouteHop::saved(s);
        EXPECT_EQ(hop.legacy, c.legacy) << c.name;
        EXPECT_EQ(RouteHop::auth(hop), c.expected) << c.name;
    }
}

class Routes : public RowsTest {
  protected:
    void SetUp() override {
        RowsTest::SetUp();
        plant_server("target", "target");
        for (const char* id : {"b1", "b2", "b3"})
            plant_server(id, std::string("bastion ") + id);
    }

    void plant_legacy(const std::string& host = "jump.example") {
        exec(
            "INSERT INTO jump_hosts (server_id, host, port, username, private_key_path, "
            "updated_at) VALUES ('target', '" +
            host + "', 2222, 'hop', '/k/old', 'then')");
    }
    // The saved hops as "position:id" and the legacy row as "host port user key", or "none".
    std::string hops() {
        auto st = db_.prepare(
            "SELECT group_concat(position || ':' || hop_server_id, ' ') FROM (SELECT * FROM "
            "server_route_hops WHERE server_id = 'target' ORDER BY position)");
        EXPECT_TRUE(st && st->step().value_or(false));
        if (!st) return "<error>";
        return st->is_null(0) ? "" : st->column_text(0);
    }
    std::string legacy() {
        return text(
            "SELECT host || ' ' || port || ' ' || username || ' ' || private_key_path FROM "
            "jump_hosts WHERE server_id = 'target'");
    }

    Result<bool> store(std::vector<std::string> ids, bool mirror) {
        return route::store(db_, "target", ids, mirror);
    }
};

TEST_F(Routes, StoredIsSavedHopsElseTheFlaggedLegacyHop) {
    exec("UPDATE servers SET environment = 'production' WHERE id = 'target'");
    plant_legacy();
    auto legacy = route::stored(db_, "target");
    ASSERT_TRUE(legacy) << legacy.error().display();
    ASSERT_EQ(legacy->size(), 1u);
    EXPECT_TRUE((*legacy)[0].legacy);
    EXPECT_EQ((*legacy)[0].server.name, "jump.example");
    EXPECT_EQ((*legacy)[0].server.environment, "production");
    EXPECT_EQ((*legacy)[0].server.private_key_path, "/k/old");

    exec("INSERT INTO server_route_hops VALUES ('target', 1, 'b1', 'x'), ('target', 0, 'b2', 'x')");
    auto saved = route::stored(db_, "target");
    ASSERT_TRUE(saved) << saved.error().display();
    ASSERT_EQ(saved->size(), 2u);
    EXPECT_EQ((*saved)[0].server.id, "b2");
    EXPECT_FALSE((*saved)[0].legacy);
    EXPECT_EQ(route::hop_ids(db_, "target"), (std::vector<std::string>{"b2", "b1"}));

    // stored does not validate, but it cannot show a hop that is gone.
    exec("UPDATE servers SET host = '-oops' WHERE id = 'b1'");
    EXPECT_TRUE(route::stored(db_, "target"));
    exec("INSERT INTO server_route_hops VALUES ('target', 2, 'gone', 'x')");
    auto gone = route::stored(db_, "target");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "bastion server gone no longer exists");
}

TEST_F(Routes, LoadRefusesWhatAHopCannotBe) {
    struct Case {
        const char* name;
        const char* sql;  // applied to b1 and b2
        std::string message;
    };
    const Case cases[] = {
        {"not an SSH server", "UPDATE servers SET protocols_json = '[\"rdp\"]' WHERE id = 'b2'",
         "bastion 'bastion b2' (hop 2): not an SSH server"},
        {"bad SSH options",
         "UPDATE servers SET ssh_options_json = '{\"keepalive_secs\": 1}' "
         "WHERE id = 'b1'",
         "bastion 'bastion b1' (hop 1): keepalive must be between 5 and 600 seconds"},
        {"two password hops", "UPDATE servers SET auth_type = 'password'",
         "at most one bastion of a route can sign in with a stored password"},
    };
    exec("INSERT INTO server_route_hops VALUES ('target', 0, 'b1', 'x'), ('target', 1, 'b2', 'x')");
    for (const auto& c : cases) {
        exec(
            "UPDATE servers SET protocols_json = '[\"ssh\"]', ssh_options_json = '{}', "
            "auth_type = 'key'");
        exec(c.sql);
        auto target = database::read_server_row(db_, "target");
        ASSERT_TRUE(target && *target);
        auto r = route::load(db_, **target);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.message) << c.name;
    }
}

TEST_F(Routes, CheckAndResolveRefusals) {
    for (int i = 4; i <= 9; ++i)
        plant_server("b" + std::to_string(i), "bastion b" + std::to_string(i));
    plant_server("granted", "org bastion", ", org_id, org_grant_id", ", 'org-1', 'grant-1'");
    plant_server("pw1", "pw one", ", auth_type", ", 'password'");
    plant_server("pw2", "pw two", ", auth_type", ", 'password'");
    plant_server("bad", "bad host");
    exec("UPDATE servers SET host = 'a b' WHERE id = 'bad'");
    const std::vector<std::string> nine = {"b1", "b2", "b3", "b4", "b5", "b6", "b7", "b8", "b9"};
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::string check;    // "" when it passes
        std::string resolve;  // with granted bastions refused
    };
    const std::string too_many = "a route can have at most 8 bastions";
    const std::string two_pw = "at most one bastion of a route can sign in with a stored password";
    const std::string granted =
        "bastion 'org bastion' is granted by an organization and cannot route other servers";
    const Case cases[] = {
        {"ordinary route", {"b1", "b2"}, "", ""},
        {"eight hops", {nine.begin(), nine.end() - 1}, "", ""},
        {"nine hops", nine, too_many, too_many},
        {"self", {"b1", "target"}, "a server cannot be a bastion of its own route", ""},
        {"twice",
         {"b1", "b2", "b1"},
         "bastion 'bastion b1' appears more than once in the route",
         "bastion 'bastion b1' appears more than once in the route"},
        {"missing profile", {"b1", "nope"}, "server profile not found", "server profile not found"},
        {"empty id", {""}, "server profile not found", "server profile not found"},
        {"one password hop", {"pw1", "b1"}, "", ""},
        {"two password hops", {"pw1", "b1", "pw2"}, two_pw, two_pw},
        {"granted bastion", {"b1", "granted"}, granted, granted},
        {"unusable hop",
         {"bad"},
         "bastion 'bad host' (hop 1): invalid SSH host name; use a DNS name, IPv4 address, or raw "
         "IPv6 address",
         "bastion 'bad host' (hop 1): invalid SSH host name; use a DNS name, IPv4 address, or raw "
         "IPv6 address"},
    };
    for (const auto& c : cases) {
        auto checked = route::check(db_, "target", c.ids);
        if (c.check.empty()) {
            ASSERT_TRUE(checked) << c.name << ": " << checked.error().display();
            ASSERT_EQ(checked->size(), c.ids.size()) << c.name;
            for (std::size_t i = 0; i < c.ids.size(); ++i) {
                EXPECT_EQ((*checked)[i].server.id, c.ids[i]) << c.name;
                EXPECT_FALSE((*checked)[i].legacy) << c.name;
            }
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().display(), c.check) << c.name;
        }
        auto resolved = route::resolve(db_, c.ids, false);
        if (c.resolve.empty()) {
            EXPECT_TRUE(resolved) << c.name << ": " << resolved.error().display();
        } else {
            ASSERT_FALSE(resolved) << c.name;
            EXPECT_EQ(resolved.error().display(), c.resolve) << c.name;
        }
    }
    // The tool that allows granted bastions gets them; the target itself must exist for check.
    EXPECT_TRUE(route::resolve(db_, {"granted"}, true));
    auto no_target = route::check(db_, "nope", {"b1"});
    ASSERT_FALSE(no_target);
    EXPECT_EQ(no_target.error().display(), "server profile not found");
}

TEST_F(Routes, StoreReplacesHopsAndMirrorsTheLegacyRow) {
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        bool mirror;
        bool routes_shared;
        bool legacy_before;
        bool changed;
        std::string hops;
        std::string legacy;
    };
    const Case cases[] = {
        {"flag off leaves the legacy row",
         {"b1"},
         false,
         false,
         true,
         false,
         "0:b1",
         "jump.example 2222 hop /k/old"},
        {"one hop is mirrored", {"b1"}, true, false, true, true, "0:b1", "b1.example 22 ops "},
        {"one hop is mirrored into a new row",
         {"b1"},
         true,
         false,
         false,
         true,
         "0:b1",
         "b1.example 22 ops "},
        {"one hop while routes are synced deletes",
         {"b1"},
         true,
         true,
         true,
         true,
         "0:b1",
         "<no row>"},
        {"two hops delete", {"b1", "b2"}, true, false, true, true, "0:b1 1:b2", "<no row>"},
        {"empty route deletes", {}, true, false, true, true, "", "<no row>"},
        {"nothing to delete", {"b2", "b1"}, true, false, false, false, "0:b2 1:b1", "<no row>"},
    };
    for (const auto& c : cases) {
        exec(
            "DELETE FROM jump_hosts; DELETE FROM server_route_hops;"
            "INSERT INTO server_route_hops VALUES ('target', 0, 'b3', 'x')");
        if (c.legacy_before) plant_legacy();
        // The gate as the sync pass stores it.
        exec(std::string("INSERT OR REPLACE INTO app_meta (key, value, updated_at) VALUES "
                         "('sync.identity_gate', '{\"shared\":true,\"routes\":") +
             (c.routes_shared ? "true" : "false") + "}', 'now')");
        auto r = store(c.ids, c.mirror);
        ASSERT_TRUE(r) << c.name << ": " << r.error().display();
        EXPECT_EQ(*r, c.changed) << c.name;
        EXPECT_EQ(hops(), c.hops) << c.name;
        EXPECT_EQ(legacy(), c.legacy) << c.name;
    }
    // The hop rows carry one stamp of this save.
    EXPECT_EQ(scalar("SELECT COUNT(DISTINCT updated_at) FROM server_route_hops WHERE updated_at "
                     "LIKE '20%+00:00'"),
              1);
}

TEST_F(Routes, StoreOfAnUnchangedMirrorReportsNoChange) {
    exec("UPDATE servers SET private_key_path = '/k/b1' WHERE id = 'b1'");
    auto first = store({"b1"}, true);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(legacy(), "b1.example 22 ops /k/b1");
    const std::string stamp = text("SELECT updated_at FROM jump_hosts");
    auto again = store({"b1"}, true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
    EXPECT_EQ(text("SELECT updated_at FROM jump_hosts"), stamp);
    // The bastion's profile changed: the mirror follows.
    exec("UPDATE servers SET port = 2200 WHERE id = 'b1'");
    auto moved = store({"b1"}, true);
    ASSERT_TRUE(moved && *moved);
    EXPECT_EQ(legacy(), "b1.example 2200 ops /k/b1");
}

TEST_F(Routes, FailingStoreRollsBackToThePreviousRoute) {
    exec("INSERT INTO server_route_hops VALUES ('target', 0, 'b1', 'x'), ('target', 1, 'b2', 'x')");
    plant_legacy();
    exec(
        "CREATE TRIGGER refuse_b3 BEFORE INSERT ON server_route_hops WHEN NEW.hop_server_id = "
        "'b3' BEGIN SELECT RAISE(ABORT, 'planted failure'); END");
    auto r = store({"b2", "b3"}, true);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), HasSubstr("planted failure"));
    EXPECT_EQ(hops(), "0:b1 1:b2");
    EXPECT_EQ(legacy(), "jump.example 2222 hop /k/old");
    // The savepoint is gone: the connection is usable and outside any transaction.
    EXPECT_TRUE(db_.exec("BEGIN; COMMIT;"));
    auto ok = store({"b2"}, false);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(hops(), "0:b2");
}

TEST_F(Routes, ClearLetsTheLegacyJumpHostTakeEffect) {
    exec("INSERT INTO server_route_hops VALUES ('target', 0, 'b1', 'x')");
    plant_legacy();
    ASSERT_TRUE(route::clear(db_, "target"));
    EXPECT_EQ(hops(), "");
    auto now = route::stored(db_, "target");
    ASSERT_TRUE(now && now->size() == 1);
    EXPECT_TRUE((*now)[0].legacy);
    EXPECT_EQ(legacy(), "jump.example 2222 hop /k/old");
}

TEST_F(Routes, MirrorLegacyWritesOnlyForOneExistingHop) {
    plant_legacy();
    for (const auto& ids : std::vector<std::vector<std::string>>{{}, {"b1", "b2"}, {"nope"}}) {
        auto r = route::mirror_legacy(db_, "target", ids);
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r);
        EXPECT_EQ(legacy(), "jump.example 2222 hop /k/old");
    }
    auto wrote = route::mirror_legacy(db_, "target", {"b2"});
    ASSERT_TRUE(wrote);
    EXPECT_TRUE(*wrote);
    EXPECT_EQ(legacy(), "b2.example 22 ops ");
    auto same = route::mirror_legacy(db_, "target", {"b2"});
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same);
}

// The start-up listing reads the whole table at once; each reason must be what loading that
// server's route reports, and valid routes, orphan rows and servers without a route stay out.
TEST_F(Routes, InvalidRoutesMatchWhatLoadReports) {
    plant_server("a-gone", "gone bastion");
    plant_server("c-self", "self");
    plant_server("d-legacy", "bad legacy");
    plant_server("e-fine", "fine");
    plant_server("f-legacy-fine", "fine legacy");
    plant_server("g-two-pw", "two passwords");
    exec("UPDATE servers SET auth_type = 'password' WHERE id IN ('b1', 'b2')");
    exec(
        "INSERT INTO server_route_hops VALUES ('a-gone', 0, 'b3', 'x'), ('a-gone', 1, 'nope', "
        "'x'), ('c-self', 0, 'c-self', 'x'), ('e-fine', 0, 'b3', 'x'), ('g-two-pw', 0, 'b1', "
        "'x'), ('g-two-pw', 1, 'b2', 'x')");
    exec(
        "INSERT INTO jump_hosts VALUES ('d-legacy', '-jump', 22, 'u', '', 'x'), "
        "('f-legacy-fine', 'jump', 22, 'u', '', 'x'), ('e-fine', '-ignored', 22, 'u', '', 'x')");
    // Rows of a server that is gone (left by a file written without foreign keys).
    exec("PRAGMA foreign_keys = OFF");
    exec("INSERT INTO server_route_hops VALUES ('zz-orphan', 0, 'nope', 'x')");
    exec("PRAGMA foreign_keys = ON");

    auto invalid = route::invalid_routes(db_);
    ASSERT_TRUE(invalid) << invalid.error().display();
    std::vector<std::string> ids;
    for (const auto& entry : *invalid) {
        ids.push_back(entry.server_id);
        auto server = database::read_server_row(db_, entry.server_id);
        ASSERT_TRUE(server && *server);
        auto loaded = route::load(db_, **server);
        ASSERT_FALSE(loaded) << entry.server_id;
        EXPECT_EQ(entry.reason, loaded.error().display()) << entry.server_id;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"a-gone", "c-self", "d-legacy", "g-two-pw"}));
    EXPECT_EQ((*invalid)[0].reason, "bastion server nope no longer exists");
}

}  // namespace
}  // namespace klv::test
