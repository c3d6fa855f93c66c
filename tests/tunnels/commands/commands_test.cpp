// The tunnel and tunnel-policy commands through the dispatcher against a real sshd.

#include <signal.h>

#include <future>
#include <map>

#include "app/builtins/reconcile.hpp"
#include "base/time.hpp"
#include "store/redaction/redaction.hpp"
#include "support/org_policy.hpp"
#include "tunnels/commands/tunnel_world.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class TunnelCommands : public TunnelWorld {};

TEST_F(TunnelCommands, StartListStopRestartDeleteWithTheirAudit) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer echo;

    const auto port_a = free_port();
    auto a =
        call("tunnel_start", {{"tunnel", tunnel_json("", "srv", "local", port_a, echo.port())}});
    ASSERT_TRUE(a.ok) << a.text;
    const std::string id_a = a.value["id"];
    EXPECT_EQ(id_a.size(), 36u);
    EXPECT_EQ(a.value["status"], "active");
    EXPECT_EQ(status(id_a), "active");
    EXPECT_EQ(round_trip(port_a, "hello"), "hello");

    auto b = call("tunnel_start", {{"tunnel", tunnel_json("b", "srv", "dynamic", free_port())}});
    ASSERT_TRUE(b.ok) << b.text;

    auto list = call("tunnels_list");
    ASSERT_TRUE(list.ok) << list.text;
    ASSERT_EQ(list.value.size(), 2u);
    EXPECT_EQ(list.value[0]["id"], "b");  // the newer on top
    EXPECT_EQ(list.value[1]["id"], id_a);
    EXPECT_TRUE(list.value[1]["started_at"].is_string());
    EXPECT_TRUE(list.value[1]["last_error"].is_null());
    // The members in their order, as sent.
    std::size_t at = 0;
    for (const char* key :
         {"id", "server_id", "type", "local_host", "local_port", "remote_host", "remote_port",
          "status", "created_at", "started_at", "last_error", "ended_at"}) {
        const auto next = list.text.find(fmt::format("\"{}\":", key), at);
        ASSERT_NE(next, std::string::npos) << key << " in " << list.text;
        at = next;
    }

    // Starting a saved id again is refused without touching it.
    auto again =
        call("tunnel_start", {{"tunnel", tunnel_json("b", "srv", "dynamic", free_port())}});
    EXPECT_EQ(again.code(), "validation.invalid_value");
    EXPECT_EQ(again.field(), "id");
    EXPECT_EQ(again.message(), commands::tunnels::kAlreadyExists);
    EXPECT_EQ(status("b"), "active");

    ASSERT_TRUE(call("tunnel_stop", {{"id", id_a}}).ok);
    EXPECT_EQ(status(id_a), "stopped");
    EXPECT_EQ(round_trip(port_a, "hello"), "");
    auto restarted = call("tunnel_restart", {{"id", id_a}});
    ASSERT_TRUE(restarted.ok) << restarted.text;
    EXPECT_EQ(round_trip(port_a, "again"), "again");

    plant_policy("b", false, false);
    ASSERT_TRUE(call("tunnel_delete", {{"id", "b"}}).ok);
    EXPECT_EQ(status("b"), "<none>");
    auto policies = call("tunnel_policies_list");
    ASSERT_TRUE(policies.ok);
    EXPECT_TRUE(policies.value.empty());

    // The restart repeats the first start's entry (same server and target), which counts it.
    const auto rows = audit_rows(*state);
    std::vector<std::string> seen;
    for (const auto& r : rows)
        seen.push_back(fmt::format("{} {} x{}", r.action, r.outcome, r.count));
    EXPECT_EQ(seen, (std::vector<std::string>{"tunnel.start ok x2", "tunnel.start ok x1",
                                              "tunnel.start failed x1", "tunnel.stop ok x1",
                                              "tunnel.delete ok x1"}));
    manager->shutdown();
}

// What the tunnel rows read after the application ends: a clean quit runs the exit routine's
// step, a crash does not, and the next start reconciles what it finds.
class TunnelQuit : public TunnelWorld {
  protected:
    struct Row {
        std::string status;
        std::optional<std::string> ended_at;
        bool operator==(const Row&) const = default;
    };
    // id -> the listed status and end time.
    std::map<std::string, Row> rows() {
        std::map<std::string, Row> out;
        auto listed = call("tunnels_list");
        EXPECT_TRUE(listed.ok) << listed.text;
        for (const auto& t : listed.value)
            out[t["id"]] = {t["status"], t["ended_at"].is_null()
                                             ? std::nullopt
                                             : std::optional<std::string>(t["ended_at"])};
        return out;
    }
    // The next start's reconciliation of stale rows; the number of tunnels it interrupted.
    std::int64_t next_start() {
        auto c = state->db.lock();
        auto reconciled = startup::reconcile_stale_rows(*c);
        EXPECT_TRUE(reconciled) << reconciled.error().display();
        return reconciled ? reconciled->tunnels : -1;
    }
};

// The tunnels that run at the quit end "closed" at one time, the quit's, which the next start
// leaves alone; the others keep their status.
TEST_F(TunnelQuit, ACleanQuitClosesTheRunningTunnelsAtTheQuitTime) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer echo;
    const auto port = free_port();
    auto started =
        call("tunnel_start", {{"tunnel", tunnel_json("t", "srv", "local", port, echo.port())}});
    ASSERT_TRUE(started.ok) << started.text;
    auto dynamic =
        call("tunnel_start", {{"tunnel", tunnel_json("d", "srv", "dynamic", free_port())}});
    ASSERT_TRUE(dynamic.ok) << dynamic.text;
    plant_tunnel("stopped", "srv", "local", free_port(), 9, "stopped");
    plant_tunnel("failed", "srv", "local", free_port(), 9, "failed");
    ASSERT_EQ(round_trip(port, "before"), "before");

    const std::string before = time::store_now();
    commands::tunnels::stop_all(registry);
    const std::string after = time::store_now();
    EXPECT_TRUE(manager->child_pids().empty());
    EXPECT_EQ(round_trip(port, "after"), "");
    auto quit = rows();
    const std::string quit_at = quit["t"].ended_at.value_or("");
    // The store's form compares as text.
    EXPECT_LE(before, quit_at);
    EXPECT_LE(quit_at, after);
    const std::map<std::string, Row> closed{{"t", {"closed", quit_at}},
                                            {"d", {"closed", quit_at}},
                                            {"stopped", {"stopped", std::nullopt}},
                                            {"failed", {"failed", std::nullopt}}};
    EXPECT_EQ(quit, closed);
    EXPECT_EQ(next_start(), 0);
    EXPECT_EQ(rows(), closed);
}

// A start clears the end time an earlier quit wrote; a run that ends without the stop step leaves
// the row active, and the next start marks it interrupted.
TEST_F(TunnelQuit, ACrashLeavesTheRunningTunnelsToBeInterrupted) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer echo;
    const auto port = free_port();
    plant_tunnel("t", "srv", "local", port, echo.port(), "closed");
    exec("UPDATE tunnels SET ended_at = '2026-12-27T18:00:00+00:00' WHERE id = 't'");
    EXPECT_EQ(rows()["t"], (Row{"closed", "2026-12-27T18:00:00+00:00"}));
    auto again = call("tunnel_restart", {{"id", "t"}});
    ASSERT_TRUE(again.ok) << again.text;
    EXPECT_EQ(rows()["t"], (Row{"active", std::nullopt}));
    ASSERT_EQ(round_trip(port, "up"), "up");

    manager->shutdown();  // the children end with the process; no row is written
    EXPECT_EQ(next_start(), 1);
    EXPECT_EQ(rows()["t"], (Row{"interrupted", std::nullopt}));
}

TEST_F(TunnelCommands, RefusalsAndFailuresKeepTheRowsRight) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer holder;
    struct Case {
        const char* name;
        json tunnel;
        std::string code;
        std::string field;
        std::string message;
        std::string row;  // the row afterwards
    };
    json with_secret = tunnel_json("s", "srv", "local", 1, 2);
    with_secret["remote_host"] = "hunter2-secret.example";
    redaction::register_secret("hunter2-secret");
    const std::vector<Case> cases = {
        {"id of spaces", tunnel_json("   ", "srv", "local", 1, 2), "validation.invalid_value", "id",
         "tunnel id is required", "<none>"},
        {"stored secret in a host", with_secret, "validation.invalid_value", "tunnel",
         std::string(kKnownSecretMessage), "<none>"},
        {"taken port", tunnel_json("taken", "srv", "local", holder.port(), 9),
         "remote.operation_failed", "",
         fmt::format("local port {} on 127.0.0.1 is already in use by another program",
                     holder.port()),
         "failed"},
        {"unknown server", tunnel_json("u", "nope", "local", 1, 2), "", "", "", "<none>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = call("tunnel_start", {{"tunnel", c.tunnel}});
        ASSERT_FALSE(r.ok);
        if (!c.code.empty()) {
            EXPECT_EQ(r.code(), c.code) << r.text;
        }
        if (!c.field.empty()) {
            EXPECT_EQ(r.field(), c.field);
        }
        if (!c.message.empty()) {
            EXPECT_EQ(r.message(), c.message);
        }
        EXPECT_EQ(status(c.tunnel["id"]), c.row);
    }
    auto list = call("tunnels_list");
    ASSERT_EQ(list.value.size(), 1u);
    EXPECT_EQ(list.value[0]["status"], "failed");
    EXPECT_EQ(list.value[0]["last_error"], cases[2].message);

    // Restart of an unknown id: refused, not audited; stop of one: audited.
    const auto before = audit_rows(*state).size();
    auto restart = call("tunnel_restart", {{"id", "ghost"}});
    EXPECT_EQ(restart.message(), "this tunnel no longer exists");
    EXPECT_EQ(restart.field(), "id");
    EXPECT_EQ(audit_rows(*state).size(), before);
    EXPECT_TRUE(call("tunnel_stop", {{"id", "ghost"}}).ok);
    auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().action, "tunnel.stop");
}

// The list shows why the last start failed only until a start succeeds.
TEST_F(TunnelCommands, ALaterSuccessfulStartClearsTheLastError) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer echo;
    auto holder = std::make_unique<TcpPeer>();
    const auto port = holder->port();
    auto last = [&] {
        auto list = call("tunnels_list");
        EXPECT_TRUE(list.ok) << list.text;
        EXPECT_EQ(list.value.size(), 1u);
        return list.value.empty() ? json() : list.value[0];
    };

    ASSERT_FALSE(
        call("tunnel_start", {{"tunnel", tunnel_json("t", "srv", "local", port, echo.port())}}).ok);
    EXPECT_EQ(last()["status"], "failed");
    EXPECT_EQ(last()["last_error"],
              fmt::format("local port {} on 127.0.0.1 is already in use by another program", port));

    holder.reset();  // the other program lets the port go
    auto restarted = call("tunnel_restart", {{"id", "t"}});
    ASSERT_TRUE(restarted.ok) << restarted.text;
    const json after = last();
    EXPECT_EQ(after["status"], "active");
    EXPECT_TRUE(after["last_error"].is_null()) << after.dump();
    EXPECT_TRUE(after["started_at"].is_string());
    EXPECT_EQ(round_trip(port, "free again"), "free again");
    manager->shutdown();
}

TEST_F(TunnelCommands, ReorderAndItsLimit) {
    serve_tunnels();
    plant_tunnel("a", "srv", "dynamic", 1, std::nullopt, "stopped", 0);
    plant_tunnel("b", "srv", "dynamic", 2, std::nullopt, "stopped", 1);
    plant_tunnel("c", "srv", "dynamic", 3, std::nullopt, "stopped", 2);
    auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& t : call("tunnels_list").value)
            out.push_back(t["id"]);
        return out;
    };
    ASSERT_TRUE(call("tunnels_reorder", {{"ids", {"b", "x", "b"}}}).ok);
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "c"}));
    ASSERT_TRUE(call("tunnels_reorder", {{"ids", json::array()}}).ok);
    EXPECT_EQ(ids(), (std::vector<std::string>{"b", "a", "c"}));
    auto too_many = call("tunnels_reorder", {{"ids", std::vector<std::string>(10001, "a")}});
    EXPECT_EQ(too_many.field(), "ids");
    EXPECT_EQ(too_many.message(), "too many tunnels");
}

TEST_F(TunnelCommands, DeadChildIsListedAndWrittenFailed) {
    Sshd sshd;
    trust({&sshd});
    add_server("srv", sshd);
    serve_tunnels();
    TcpPeer echo;
    ASSERT_TRUE(call("tunnel_start",
                     {{"tunnel", tunnel_json("d", "srv", "local", free_port(), echo.port())}})
                    .ok);
    const auto pids = manager->child_pids();
    ASSERT_EQ(pids.size(), 1u);
    ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
    json list;
    for (int i = 0; i < 2000; ++i) {
        list = call("tunnels_list").value;
        if (list[0]["status"] == "failed") break;
    }
    EXPECT_EQ(list[0]["status"], "failed");
    EXPECT_TRUE(list[0]["started_at"].is_null());
    EXPECT_EQ(list[0]["last_error"].get<std::string>().substr(0, 39),
              "SSH tunnel exited (signal: 9 (SIGKILL))");
    EXPECT_EQ(status("d"), "failed");
}

TEST_F(TunnelCommands, StopDuringAStartLeavesTheRowStopped) {
    TcpPeer stall(TcpPeer::Kind::stall_ssh);
    add_server("stall", stall.port(), "nobody", {});
    clock::testing::ManualClock clock;
    serve_tunnels(clock);
    auto start = std::async(std::launch::async, [&] {
        return call("tunnel_start",
                    {{"tunnel", tunnel_json("t", "stall", "local", free_port(), 9)}});
    });
    ASSERT_TRUE(clock.await_waiters(1));
    EXPECT_EQ(status("t"), "starting");
    ASSERT_TRUE(call("tunnel_stop", {{"id", "t"}}).ok);
    clock.advance(13s);
    auto r = start.get();
    EXPECT_EQ(r.message(), tunnel_manager::kSuperseded);
    EXPECT_EQ(status("t"), "stopped");
    EXPECT_TRUE(ssh_children().empty());
}

TEST_F(TunnelCommands, PolicySaveChecksAndAudit) {
    serve_tunnels();
    plant_tunnel("loc", "srv", "local", 1, 2, "stopped");
    plant_tunnel("rem", "srv", "remote", 3, 4, "stopped");
    struct Case {
        json input;
        std::string code;
        std::string field;
        std::string message;
    };
    auto in = [](std::string id, bool a, bool r, std::uint32_t interval) {
        return json{{"tunnel_id", id},
                    {"autostart", a},
                    {"auto_reconnect", r},
                    {"health_interval_secs", interval}};
    };
    const std::vector<Case> cases = {
        {in("loc", true, false, 4), "validation.invalid_value", "health_interval_secs",
         "the check interval must be between 5 and 300 seconds"},
        {in("loc", true, false, 301), "validation.invalid_value", "health_interval_secs",
         "the check interval must be between 5 and 300 seconds"},
        {in("  ", true, false, 60), "validation.invalid_value", "tunnel_id", "choose a tunnel"},
        {in("ghost", true, true, 60), "validation.invalid_value", "tunnel_id",
         "this tunnel no longer exists"},
        {in("loc", true, false, 5), "", "", ""},
        {in("loc", false, true, 300), "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.dump());
        auto r = call("tunnel_policy_save", {{"input", c.input}});
        if (c.code.empty()) {
            ASSERT_TRUE(r.ok) << r.text;
            EXPECT_EQ(r.value["health_interval_secs"], c.input["health_interval_secs"]);
        } else {
            EXPECT_EQ(r.code(), c.code) << r.text;
            EXPECT_EQ(r.field(), c.field);
            EXPECT_EQ(r.message(), c.message);
        }
    }
    OrgPolicy org;
    {
        auto db = state->db.lock();
        org.apply(*db, {{"tunnels.remote", false}});
    }
    auto denied = call("tunnel_policy_save", {{"input", in("rem", true, true, 60)}});
    EXPECT_EQ(denied.code(), "policy.denied") << denied.text;
    // Switching automatic starts off never asks the policy.
    auto off = call("tunnel_policy_save", {{"input", in("rem", false, false, 60)}});
    EXPECT_TRUE(off.ok) << off.text;

    auto list = call("tunnel_policies_list");
    ASSERT_EQ(list.value.size(), 2u);
    EXPECT_EQ(list.value[0]["tunnel_id"], "rem");
    EXPECT_EQ(list.value[1]["tunnel_id"], "loc");
    EXPECT_EQ(list.value[1]["auto_reconnect"], true);

    const auto rows = audit_rows(*state);
    ASSERT_GE(rows.size(), 2u);
    const AuditRow& refused = rows[rows.size() - 2];
    EXPECT_EQ(refused.action, "tunnel_policy.save");
    EXPECT_EQ(refused.outcome, "denied");
    EXPECT_EQ(refused.detail, "autostart on · reconnect on · policy tunnels.remote");
}

TEST_F(TunnelCommands, EveryCommandIsRefusedWhileLocked) {
    serve_tunnels();
    set_locked(*state, true);
    const std::vector<std::pair<std::string, json>> calls = {
        {"tunnel_start", {{"tunnel", tunnel_json("x", "srv", "dynamic", 1)}}},
        {"tunnel_restart", {{"id", "x"}}},
        {"tunnel_stop", {{"id", "x"}}},
        {"tunnel_delete", {{"id", "x"}}},
        {"tunnels_list", json::object()},
        {"tunnels_reorder", {{"ids", json::array()}}},
        {"tunnels_reconcile", json::object()},
        {"operator_bootstrap", json::object()},
        {"tunnel_policy_save",
         {{"input",
           {{"tunnel_id", "x"},
            {"autostart", false},
            {"auto_reconnect", false},
            {"health_interval_secs", 60}}}}},
        {"tunnel_policies_list", json::object()},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name, args).code(), "app.locked");
    }
    set_locked(*state, false);
}

}  // namespace
}  // namespace klv::test
