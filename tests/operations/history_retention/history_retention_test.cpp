// History retention on a real database file: what goes and what stays around the cutoff, the
// organisation's cap, the all-or-nothing transaction, and its place in operator_bootstrap.

#include "operations/history_retention/history_retention.hpp"
#include "base/time.hpp"
#include "support/org_policy.hpp"
#include "tunnels/commands/tunnel_world.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using Days = std::chrono::days;

class HistoryRetention : public TunnelWorld {
  protected:
    void SetUp() override {
        TunnelWorld::SetUp();
        add_server("srv", 22, "ops", {});
        exec(
            "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
            "('rule', 'srv', 'cpu', 'above', 90, 1, 60, 1, 'x', 'x')");
    }

    // The stored form of the instant `ago` before the clock's wall time.
    std::string at(std::chrono::seconds ago) const {
        return time::format_rfc3339(clock.wall_now() - ago, time::Fraction::kAuto,
                                    time::Offset::kPlusZero);
    }
    std::int64_t millis_at(std::chrono::seconds ago) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   (clock.wall_now() - ago).time_since_epoch())
            .count();
    }

    // One row of every kind on each side of `cutoff` days, named by what the test expects.
    void plant_history(int cutoff) {
        const auto before = Days(cutoff) + 1s;
        const auto after = Days(cutoff) - 1s;
        for (const auto& [id, ago] : {std::pair{"old", before}, std::pair{"recent", after}}) {
            exec(fmt::format(
                "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, "
                "message, fired_at) VALUES ('{}', 'rule', 'srv', 'cpu', 95, 90, 'hot', '{}')",
                id, at(ago)));
            exec(fmt::format(
                "INSERT INTO multi_host_runs (id, command, status, started_at, ended_at, "
                "results_json) VALUES ('{}', 'uptime', 'running', '{}', '', '[]')",
                id, at(ago)));
            exec(fmt::format(
                "INSERT INTO sessions (id, server_id, protocol, started_at, ended_at, status) "
                "VALUES ('{}', 'srv', 'ssh', '{}', '{}', 'closed')",
                id, at(ago + Days(1)), at(ago)));
            exec(
                fmt::format("INSERT INTO terminal_history (server_id, command, last_used) VALUES "
                            "('srv', '{}', {})",
                            id, millis_at(ago)));
        }
        // Runbook runs: by their end, by their start while unended, never while unfinished.
        exec(fmt::format(
            "INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, ended_at, status) "
            "VALUES ('old-ended', 'rb', 'srv', '{0}', '{1}', 'success'), "
            "('old-unended', 'rb', 'srv', '{0}', NULL, 'failed'), "
            "('ended-recently', 'rb', 'srv', '{0}', '{2}', 'success'), "
            "('still-running', 'rb', 'srv', '{3}', NULL, 'running')",
            at(before + Days(1)), at(before), at(after), at(Days(365))));
        exec(fmt::format(
            "INSERT INTO sessions (id, server_id, protocol, started_at, ended_at, status) "
            "VALUES ('open-old', 'srv', 'ssh', '{}', NULL, 'active')",
            at(Days(400))));
        // Maintenance windows: a one-off one ended a second before the cutoff, one ending at it,
        // a weekly one, and one whose end cannot be read.
        auto window = [&](const std::string& id, const std::string& schedule) {
            exec(fmt::format(
                "INSERT INTO maintenance_windows (id, name, server_id, group_path, schedule_json, "
                "pause_runbooks, created_at, updated_at) VALUES ('{}', 'w', 'srv', NULL, '{}', "
                "0, 'x', 'x')",
                id, schedule));
        };
        window("old", fmt::format(R"({{"kind":"once","starts_at":"{}","ends_at":"{}"}})",
                                  at(Days(cutoff + 2)), at(before)));
        window("at-cutoff", fmt::format(R"({{"kind":"once","starts_at":"{}","ends_at":"{}"}})",
                                        at(Days(cutoff + 2)), at(Days(cutoff))));
        window(
            "weekly",
            R"({"kind":"weekly","weekdays":["mon"],"start_time":"22:00","duration_minutes":60,"timezone":"UTC"})");
        window("unreadable", R"({"kind":"once","starts_at":"soon","ends_at":"later"})");
        // A schedule that repeats a key does not read as a window, so nothing prunes it.
        window("repeated",
               fmt::format(R"({{"kind":"once","starts_at":"{0}","ends_at":"{1}","ends_at":"{1}"}})",
                           at(Days(cutoff + 2)), at(before)));
    }

    std::string ids(const std::string& sql) {
        auto c = state->db.lock();
        auto stmt = c->prepare(sql);
        EXPECT_TRUE(stmt) << sql;
        std::string out;
        while (stmt && stmt->step().value_or(false))
            out += (out.empty() ? "" : " ") + stmt->column_text(0);
        return out;
    }
    // What is left, table by table.
    std::vector<std::string> left() {
        return {ids("SELECT id FROM operator_alerts ORDER BY id"),
                ids("SELECT id FROM multi_host_runs ORDER BY id"),
                ids("SELECT id FROM runbook_runs ORDER BY id"),
                ids("SELECT id FROM sessions ORDER BY id"),
                ids("SELECT command FROM terminal_history ORDER BY command"),
                ids("SELECT id FROM maintenance_windows ORDER BY id")};
    }
    Status prune() {
        auto c = state->db.lock();
        return history_retention::prune_history(*c, clock);
    }

    clock::testing::ManualClock clock;
    OrgPolicy org;
};

TEST_F(HistoryRetention, TheSettingAloneLeavesTypedCommandsAlone) {
    plant_history(90);
    ASSERT_TRUE(prune());
    EXPECT_EQ(left(), (std::vector<std::string>{"recent", "recent", "ended-recently still-running",
                                                "open-old recent", "old recent",
                                                "at-cutoff repeated unreadable weekly"}));
}

TEST_F(HistoryRetention, TheOrganisationsCapShortensThePeriodAndCoversTypedCommands) {
    struct Case {
        int cap;
        int cutoff;  // the days the rows are planted around
    };
    for (const Case c : {Case{30, 30}, Case{365, 90}}) {
        SCOPED_TRACE(c.cap);
        for (const char* table : {"operator_alerts", "multi_host_runs", "runbook_runs", "sessions",
                                  "terminal_history", "maintenance_windows"})
            exec(fmt::format("DELETE FROM {}", table));
        {
            auto db = state->db.lock();
            org.apply(*db, {{"history.retention_days", c.cap}}, "member");
        }
        plant_history(c.cutoff);
        ASSERT_TRUE(prune());
        EXPECT_EQ(left(), (std::vector<std::string>{
                              "recent", "recent", "ended-recently still-running", "open-old recent",
                              "recent", "at-cutoff repeated unreadable weekly"}));
    }
}

TEST_F(HistoryRetention, AFailureUndoesEveryDeletion) {
    plant_history(90);
    const auto before = left();
    exec(
        "CREATE TRIGGER keep_windows BEFORE DELETE ON maintenance_windows BEGIN SELECT "
        "RAISE(ABORT, 'windows are kept'); END");
    auto r = prune();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("windows are kept"), std::string::npos);
    EXPECT_EQ(left(), before);
}

// operator_bootstrap prunes before its pass, and fails whole when pruning does.
TEST_F(HistoryRetention, OperatorBootstrapPrunesFirst) {
    serve_tunnels(clock);
    plant_history(90);
    auto ok = call("operator_bootstrap");
    ASSERT_TRUE(ok.ok) << ok.text;
    EXPECT_EQ(left()[0], "recent");

    exec(fmt::format(
        "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, message, "
        "fired_at) VALUES ('older', 'rule', 'srv', 'cpu', 95, 90, 'hot', '{}')",
        at(Days(200))));
    exec(
        "CREATE TRIGGER keep_alerts BEFORE DELETE ON operator_alerts BEGIN SELECT RAISE(ABORT, "
        "'alerts are kept'); END");
    auto failed = call("operator_bootstrap");
    EXPECT_EQ(failed.code(), "internal.unexpected");
    EXPECT_EQ(left()[0], "older recent");
    commands::tunnels::BOOTSTRAPPED = false;
}

}  // namespace
}  // namespace klv::test
