// server_route_get and server_route_save through the real dispatcher and lock gate, over a real
// AppState on a SQLite file, with the audit rows read back from the real audit table.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_world.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "inventory/commands/commands.hpp"
#include "support/audit_trail.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {
namespace {

using nlohmann::json;

class RouteCommands : public DispatchTest {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(open_state());
        audit_into(state);
        dispatch::CommandTable table;
        commands::routes::register_commands(table);
        serve(std::move(table));
        for (const char* id : {"target", "b1", "b2"})
            plant(id, id == std::string("target") ? "web" : std::string("bastion ") + id);
    }

    void plant(const std::string& id, const std::string& name, const std::string& extra = "") {
        exec("INSERT INTO servers (id, name, host, username, created_at, updated_at" +
             std::string(extra.empty() ? "" : ", org_grant_id") + ") VALUES ('" + id + "', '" +
             name + "', '" + id + ".example', 'ops', 'x', 'x'" +
             (extra.empty() ? "" : ", '" + extra + "'") + ")");
    }
    void exec(const std::string& sql) {
        auto db = state->db.lock();
        auto ok = db->exec(sql);
        ASSERT_TRUE(ok) << sql << ": " << ok.error().display();
    }
    std::int64_t count(const std::string& sql) {
        auto db = state->db.lock();
        return db->query_int64(sql).value_or(-1);
    }

    Answer save(const std::string& server, std::vector<std::string> hops) {
        return call("server_route_save", {{"serverId", server}, {"hops", hops}});
    }
    Answer get(const std::string& server) {
        return call("server_route_get", {{"serverId", server}});
    }

    // The exact reply text of a view (members in their order).
    static std::string view(const std::string& server, const std::string& hops, bool legacy,
                            const json& problem) {
        return R"({"server_id":")" + server + R"(","hops":[)" + hops + R"(],"legacy":)" +
               (legacy ? "true" : "false") + R"(,"problem":)" + problem.dump() + "}";
    }
    static std::string hop(const std::string& id, const std::string& name) {
        return R"({"id":")" + id + R"(","name":")" + name + R"(","host":")" + id +
               R"(.example","port":22,"username":"ops"})";
    }
    std::string text_of(const std::string& name, json args) {
        Sent sent;
        EXPECT_TRUE(gate(make_call(name, std::move(args), sent)));
        auto outcome = sent.wait();
        return outcome ? outcome->json : "<no reply>";
    }
};

TEST_F(RouteCommands, SaveStoresMirrorsAuditsAndGetShowsIt) {
    const std::string one = view("target", hop("b1", "bastion b1"), false, nullptr);
    EXPECT_EQ(text_of("server_route_save", {{"serverId", "target"}, {"hops", {"b1"}}}), one);
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_route_hops WHERE server_id = 'target' AND "
                    "position = 0 AND hop_server_id = 'b1'"),
              1);
    // Routes are not synced yet, so older devices get the one hop as the legacy jump host.
    EXPECT_EQ(count("SELECT COUNT(*) FROM jump_hosts WHERE server_id = 'target' AND host = "
                    "'b1.example' AND port = 22 AND username = 'ops'"),
              1);
    EXPECT_EQ(text_of("server_route_get", {{"serverId", "target"}}), one);

    const std::string two =
        view("target", hop("b2", "bastion b2") + "," + hop("b1", "bastion b1"), false, nullptr);
    EXPECT_EQ(text_of("server_route_save", {{"serverId", "target"}, {"hops", {"b2", "b1"}}}), two);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jump_hosts"), 0);
    EXPECT_EQ(text_of("server_route_get", {{"serverId", "target"}}), two);

    // An empty list removes the route.
    EXPECT_EQ(text_of("server_route_save", {{"serverId", "target"}, {"hops", json::array()}}),
              view("target", "", false, nullptr));
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_route_hops"), 0);
    EXPECT_EQ(text_of("server_route_get", {{"serverId", "target"}}),
              view("target", "", false, nullptr));

    EXPECT_EQ(audit_rows(*state), (std::vector<AuditRow>{{"server_route.save", "ok", {}, 3}}));
    auto db = state->db.lock();
    auto q = db->prepare("SELECT server_id, target FROM audit_log");
    ASSERT_TRUE(q && q->step().value_or(false));
    EXPECT_EQ(q->column_text(0), "target");
    EXPECT_EQ(q->column_text(1), "web");
}

TEST_F(RouteCommands, GetShowsARouteThatNoLongerValidates) {
    ASSERT_TRUE(save("target", {"b1", "b2"}).ok);
    exec("UPDATE servers SET host = '-oProxyCommand=x' WHERE id = 'b2'");
    auto shown = get("target");
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    EXPECT_EQ(shown.value["hops"].size(), 2u);
    EXPECT_EQ(shown.value["problem"],
              "bastion 'bastion b2' (hop 2): invalid SSH host name; use a DNS name, IPv4 "
              "address, or raw IPv6 address");

    // A deleted bastion: the hops that remain, and the reason.
    exec("DELETE FROM servers WHERE id = 'b1'");
    shown = get("target");
    ASSERT_TRUE(shown.ok) << shown.value.dump();
    ASSERT_EQ(shown.value["hops"].size(), 1u);
    EXPECT_EQ(shown.value["hops"][0]["id"], "b2");
    EXPECT_EQ(shown.value["problem"], "bastion server b1 no longer exists");

    // A legacy jump host alone is shown as one hop without an id.
    exec(
        "DELETE FROM server_route_hops; INSERT INTO jump_hosts VALUES ('target', 'jump.example', "
        "2200, 'hop', '', 'x')");
    EXPECT_EQ(text_of("server_route_get", {{"serverId", "target"}}),
              view("target",
                   R"({"id":null,"name":"jump.example","host":"jump.example","port":2200,)"
                   R"("username":"hop"})",
                   true, nullptr));
}

TEST_F(RouteCommands, RefusalsAreAuditedAndChangeNothing) {
    plant("granted", "org bastion", "grant-1");
    plant("managed", "org server", "grant-2");
    ASSERT_TRUE(save("target", {"b1"}).ok);
    struct Case {
        const char* name;
        std::string server;
        std::vector<std::string> hops;
        std::string code;
        std::string field_or_policy;
        std::string message;
        AuditRow audit;
    };
    const Case cases[] = {
        {"self",
         "target",
         {"b2", "target"},
         "validation.invalid_value",
         "route",
         "a server cannot be a bastion of its own route",
         {"server_route.save", "failed", "validation.invalid_value (route)"}},
        {"granted bastion",
         "b2",
         {"granted"},
         "validation.invalid_value",
         "route",
         "bastion 'org bastion' is granted by an organization and cannot route other servers",
         {"server_route.save", "failed", "validation.invalid_value (route)"}},
        {"managed server",
         "managed",
         {"b1"},
         "policy.denied",
         "servers.managed",
         "Managed by your organization: ask an organization admin to change it.",
         {"server_route.save", "denied", "policy servers.managed"}},
        {"unknown server",
         "nope",
         {"b1"},
         "validation.invalid_value",
         "route",
         "server profile not found",
         {"server_route.save", "failed", "validation.invalid_value (route)"}},
    };
    // One server each: repeats for one server within seconds are merged into one entry.
    std::vector<AuditRow> expected{{"server_route.save", "ok", {}}};
    for (const auto& c : cases) {
        auto r = save(c.server, c.hops);
        ASSERT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.value["code"], c.code) << c.name;
        const auto& ctx = r.value["context"];
        EXPECT_EQ(ctx.contains("field") ? ctx["field"] : ctx["policy"], c.field_or_policy)
            << c.name;
        EXPECT_EQ(r.value["message"], c.message) << c.name;
        expected.push_back(c.audit);
    }
    EXPECT_EQ(audit_rows(*state), expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_route_hops"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM jump_hosts WHERE host = 'b1.example'"), 1);

    auto unknown = get("nope");
    ASSERT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value["context"]["field"], "serverId");
    EXPECT_EQ(unknown.value["message"], "server profile not found");
}

TEST_F(RouteCommands, LockedWorkspaceRefusesBoth) {
    ASSERT_TRUE(save("target", {"b1"}).ok);
    set_locked(*state, true);
    for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
             {"server_route_save", {{"serverId", "target"}, {"hops", json::array()}}},
             {"server_route_get", {{"serverId", "target"}}}}) {
        auto r = call(name, args);
        ASSERT_FALSE(r.ok) << name;
        EXPECT_EQ(r.value["code"], "app.locked") << name;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM server_route_hops"), 1);
}

}  // namespace
}  // namespace klv::test
