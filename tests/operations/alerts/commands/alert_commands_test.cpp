// The alerting commands behind the real dispatcher, over a real AppState and audit log: the
// refusals the page sees beside their fields, the runbook link's stand-ins, the audit details, the
// monitor's wake, listing with pruning, and acknowledging.

#include "operations/alerts/commands/alert_commands.hpp"

#include <fmt/format.h>

#include "app/dispatch/command_world.hpp"
#include "base/local_time/local_time.hpp"
#include "base/time.hpp"
#include "operations/health/wake.hpp"
#include "store/rows/rows.hpp"
#include "support/audit_trail.hpp"
#include "support/org_policy.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

class AlertCommands : public DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        audit_into(state);
        dispatch::CommandTable table;
        commands::alerts::register_commands(table, clock);
        serve(std::move(table));
        exec(
            "INSERT INTO servers (id, name, host, username, group_name, created_at, updated_at) "
            "VALUES ('web1', 'web1', 'w.example', 'ops', 'Prod/web', 'x', 'x')");
    }
    void TearDown() override { commands::alerts::set_link_check({}); }

    void exec(const std::string& sql) {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
    std::int64_t count(const std::string& sql) {
        auto db = state->db.lock();
        auto n = db->query_int64(sql);
        EXPECT_TRUE(n) << sql;
        return n.value_or(-1);
    }
    std::string runbook(const std::string& id, const std::string& yaml) {
        auto db = state->db.lock();
        auto saved = database::write_runbook_row(*db, "Restart " + id, "", yaml, id);
        EXPECT_TRUE(saved) << saved.error().display();
        return saved.value_or("");
    }
    std::string stored(std::chrono::system_clock::duration ago) const {
        return time::format_rfc3339(clock.wall_now() - ago, time::Fraction::kAuto,
                                    time::Offset::kPlusZero);
    }
    static json rule(json changes = json::object()) {
        json r = {{"metric", "cpu_percent"},  {"comparison", "gt"},      {"threshold", 85.5},
                  {"consecutive_samples", 3}, {"cooldown_seconds", 300}, {"enabled", true}};
        r.update(changes);
        return r;
    }
    Answer save(const json& input) { return call("alert_rule_save", {{"input", input}}); }

    clock::testing::ManualClock clock;
};

TEST_F(AlertCommands, RuleRefusalsReachThePageBesideTheirField) {
    runbook("rb-ok", "name: Restart\nsteps:\n  - name: uptime\n    command: uptime\n");
    runbook("rb-bad", "name: [unclosed\n");
    runbook("rb-wipe", "name: Wipe\nsteps:\n  - name: Wipe\n    command: rm -rf /var/tmp/x\n");
    struct Case {
        json input;
        std::string field;
        std::string message;
    };
    const Case cases[] = {
        {rule({{"cooldown_seconds", 10}}), "cooldown_seconds",
         "the cooldown must be between 30 seconds and 24 hours"},
        {rule({{"metric", "CPU_PERCENT"}}), "metric", "unsupported alert metric"},
        {rule({{"comparison", "above"}}), "comparison",
         "the comparison must be above, at least, below or at most"},
        {rule({{"metric", "tls_certificate"}, {"comparison", "gte"}, {"threshold", 21}}),
         "threshold", "a TLS certificate rule's threshold must be 30, 14 or 7 days"},
        {rule({{"consecutive_samples", 21}}), "consecutive_samples",
         "the samples in a row must be between 1 and 20"},
        {rule({{"server_id", "nobody"}}), "server_id", "the server does not exist"},
        {rule({{"runbook", {{"runbook_id", "missing"}}}}), "runbook", "no runbook with this id"},
        {rule({{"runbook", {{"runbook_id", " rb-ok"}}}}), "runbook", "no runbook with this id"},
        {rule({{"runbook", {{"runbook_id", "rb-wipe"}, {"mode", "auto"}}}}), "runbook",
         "This runbook cannot run automatically: step \"Wipe\" does not pass the read-only "
         "check; a runbook marked `auto_safe: true` may run it automatically."},
        {rule({{"runbook", {{"runbook_id", "rb-ok"}, {"mode", "Auto"}}}}), "runbook",
         "the runbook mode must be suggest or auto"},
        {rule({{"runbook", {{"runbook_id", "rb-ok"}, {"interval_minutes", 1}}}}), "runbook",
         "an automatic run interval must be between 5 and 1440 minutes"},
    };
    for (const auto& c : cases) {
        const auto reply = save(c.input);
        EXPECT_FALSE(reply.ok) << c.input;
        EXPECT_EQ(reply.code(), "validation.invalid_value") << c.input;
        EXPECT_EQ(reply.field(), c.field) << c.input;
        EXPECT_EQ(reply.message(), c.message) << c.input;
    }
    // The preview's own message for a runbook whose document does not read or does not preview.
    const auto unreadable = save(rule({{"runbook", {{"runbook_id", "rb-bad"}}}}));
    EXPECT_EQ(unreadable.field(), "runbook");
    EXPECT_FALSE(unreadable.message().empty());
    EXPECT_NE(unreadable.message(), "no runbook with this id");
    runbook("rb-invalid",
            "name: Wait\nsteps:\n  - {name: wait, command: 'sleep 1', "
            "timeout_seconds: 0}\n");
    const auto invalid = save(rule({{"runbook", {{"runbook_id", "rb-invalid"}}}}));
    EXPECT_EQ(invalid.field(), "runbook");
    EXPECT_EQ(invalid.message(), "step 1 timeout must be between 1 and 3600 seconds");
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 0);

    // Every refusal is audited with its classification, each in its own entry: they refuse
    // different things.
    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 13u);
    for (const auto& r : rows) {
        EXPECT_EQ(r.action, "alert_rule.save") << r;
        EXPECT_EQ(r.outcome, "failed") << r;
        EXPECT_EQ(r.count, 1) << r;
    }
    EXPECT_EQ(rows[0], (AuditRow{"alert_rule.save", "failed",
                                 "cpu_percent gt 85.5 · all servers · on · "
                                 "validation.invalid_value (cooldown_seconds)"}));
    EXPECT_EQ(rows[5], (AuditRow{"alert_rule.save", "failed",
                                 "cpu_percent gt 85.5 · one server · on · "
                                 "validation.invalid_value (server_id)"}));
}

// A rule in mode "auto" passes the gates of an unattended run when it is saved.
TEST_F(AlertCommands, AnAutomaticLinkPassesTheUnattendedGates) {
    runbook("rb-safe", "name: Check\nsteps:\n  - name: up\n    command: uptime\n");
    const json link = {{"runbook", {{"runbook_id", "rb-safe"}, {"mode", "auto"}}}};
    auto saved = save(rule(link));
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["runbook"]["mode"], "auto");
    OrgPolicy org;
    {
        auto db = state->db.lock();
        org.apply(*db, {{"execution.scheduled_runbooks", false}}, "member");
    }
    auto refused = save(rule(link));
    EXPECT_EQ(refused.code(), "policy.denied");
    EXPECT_EQ(refused.value["context"]["policy"], "execution.scheduled_runbooks");
}

TEST_F(AlertCommands, SavedAndDeletedRulesWakeTheMonitorAndAreAudited) {
    const std::string rb =
        runbook("rb-1", "name: Restart\nsteps:\n  - name: up\n    command: uptime\n");
    auto cell = std::make_shared<health_monitor::WakeCell>();
    registry.manage(cell);
    const auto saved = save(rule({{"server_id", "web1"},
                                  {"threshold", 30.0},
                                  {"runbook", {{"runbook_id", rb}, {"mode", "suggest"}}}}));
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(cell->wakes(), 1u);
    EXPECT_NE(saved.text.find(R"("threshold":30.0,)"), std::string::npos) << saved.text;
    EXPECT_EQ(saved.value["runbook"],
              json({{"runbook_id", rb}, {"mode", "suggest"}, {"interval_minutes", 60}}));
    const std::string id = saved.value["id"];
    const auto listed = call("alert_rules_list");
    ASSERT_TRUE(listed.ok);
    EXPECT_EQ(listed.value, json::array({saved.value}));

    // The installed check decides for the link.
    commands::alerts::set_link_check([](database::Connection&, const std::string& id) {
        return std::expected<void, DomainError>(
            std::unexpected(DomainError::validation("runbook", "previewed " + id)));
    });
    EXPECT_EQ(save(rule({{"runbook", {{"runbook_id", rb}}}})).message(), "previewed " + rb);
    commands::alerts::set_link_check({});

    // A firing of the rule goes with it when it is deleted; an unknown id deletes nothing.
    exec(
        fmt::format("INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, "
                    "threshold, message, fired_at) VALUES ('a1', '{}', 'web1', 'cpu_percent', "
                    "99, 30, 'hot', '{}')",
                    id, stored(0s)));
    ASSERT_TRUE(call("alert_rule_delete", {{"id", id}}).ok);
    EXPECT_EQ(cell->wakes(), 2u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operator_alerts"), 0);
    EXPECT_TRUE(call("alert_rule_delete", {{"id", "nothing"}}).ok);

    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (AuditRow{"alert_rule.save", "ok",
                                 fmt::format("cpu_percent gt 30 · one server · on · runbook {} "
                                             "(suggest)",
                                             rb)}));
    EXPECT_EQ(rows[2].action, "alert_rule.delete");
    EXPECT_EQ(rows[2].outcome, "ok");
}

TEST_F(AlertCommands, WindowsAreSavedListedActiveAndDeletedWithTheirAudit) {
    local_time::testing::set_local_zone(local_time::Zone());
    const json input = {
        {"name", "  <b>Patch</b>  "},
        {"group_path", "Prod"},
        {"schedule", {{"kind", "once"}, {"starts_at", stored(1h)}, {"ends_at", stored(-1h)}}},
        {"pause_runbooks", true}};
    const auto saved = call("maintenance_window_save", {{"input", input}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.value["name"], "<b>Patch</b>");
    EXPECT_EQ(saved.value["active"], false);
    const auto listed = call("maintenance_windows_list");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0]["active"], true);

    json ended = input;
    ended["schedule"]["ends_at"] = stored(1s);
    const auto refused = call("maintenance_window_save", {{"input", ended}});
    EXPECT_EQ(refused.field(), "maintenance_window");
    EXPECT_EQ(refused.message(), "the window has already ended");
    // A schedule that does not decode is refused before the body: nothing is audited.
    json monthly = input;
    monthly["schedule"] = {{"kind", "monthly"}};
    EXPECT_FALSE(call("maintenance_window_save", {{"input", monthly}}).ok);

    ASSERT_TRUE(call("maintenance_window_delete", {{"id", saved.value["id"]}}).ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_windows"), 0);
    const auto rows = audit_rows(*state);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (AuditRow{"maintenance_window.save", "ok",
                                 "folder · once · pauses scheduled runbooks"}));
    EXPECT_EQ(rows[1], (AuditRow{"maintenance_window.save", "failed",
                                 "folder · once · pauses scheduled runbooks · "
                                 "validation.invalid_value (maintenance_window)"}));
    EXPECT_EQ(rows[2].action, "maintenance_window.delete");
}

TEST_F(AlertCommands, TheAlertListPrunesFirstAndClampsItsLimit) {
    exec(
        "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
        "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
        "('r', NULL, 'cpu_percent', 'gt', 90, 1, 60, 1, 'c', 'u')");
    // 1,100 alerts of the last hours and one first fired 100 days ago.
    exec(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100) "
        "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, "
        "message, fired_at) SELECT 'a' || i, 'r', 'web1', 'cpu_percent', 95, 90, 'hot', "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', '{}', '-' || i || ' seconds') FROM n",
        stored(0s).substr(0, 19)));
    exec(
        fmt::format("INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, "
                    "threshold, message, fired_at) VALUES ('old', 'r', 'web1', 'cpu_percent', "
                    "95, 90, 'hot', '{}')",
                    stored(std::chrono::days(100))));
    struct Case {
        json args;
        std::size_t size;
    };
    for (const auto& [args, size] : {Case{json::object(), 200}, Case{{{"limit", 0}}, 1},
                                     Case{{{"limit", -3}}, 1}, Case{{{"limit", 1001}}, 1000}}) {
        const auto reply = call("operator_alerts_list", args);
        ASSERT_TRUE(reply.ok) << reply.text;
        EXPECT_EQ(reply.value.size(), size) << args;
        EXPECT_EQ(reply.value[0]["id"], "a1");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM operator_alerts WHERE id = 'old'"), 0);

    // Acknowledging: an unknown id succeeds; a second acknowledgement replaces the time.
    EXPECT_TRUE(call("operator_alert_acknowledge", {{"id", "nothing"}}).ok);
    ASSERT_TRUE(call("operator_alert_acknowledge", {{"id", "a1"}}).ok);
    clock.advance(90s);
    ASSERT_TRUE(call("operator_alert_acknowledge", {{"id", "a1"}}).ok);
    const auto list = call("operator_alerts_list", {{"limit", 1}});
    EXPECT_EQ(list.value[0]["acknowledged_at"], stored(0s));
    EXPECT_TRUE(audit_rows(*state).empty());
}

}  // namespace
}  // namespace klv::test
