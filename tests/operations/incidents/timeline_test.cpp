// An incident's timeline on a real database file: the window, the events of alerts, health
// samples, runbook runs and audited actions in it, gathering them again without writing, the
// order of the entries and each server's clock offset.

#include "operations/incidents/timeline.hpp"

#include <cmath>

#include <fmt/format.h>

#include "models/record.hpp"
#include "operations/alerts/alerts_world.hpp"
#include "operations/incidents/events.hpp"

namespace klv::test {
namespace {

using incidents::Incident;
using incidents::IncidentEvent;

class IncidentTimeline : public AlertStore {
  protected:
    void SetUp() override {
        AlertStore::SetUp();
        incident_.id = "inc";
        incident_.title = "t";
        incident_.status = "open";
        incident_.severity = "low";
        incident_.server_ids = {"alpha"};
        incident_.source = "manual";
        incident_.started_at = "2025-06-04T10:00:00.000Z";
        incident_.created_at = incident_.updated_at = "2025-06-04T10:00:00.000Z";
        ASSERT_TRUE(incidents::save(db, incident_));
        exec(
            "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
            "('r', NULL, 'cpu_percent', 'gt', 90, 1, 300, 1, 'c', 'u')");
    }
    // Events of alpha between 09:30 and 12:00, as "kind id verdict | summary @ at".
    std::vector<std::string> gathered(const char* from = "2025-06-04T09:30:00Z",
                                      const char* to = "2025-06-04T12:00:00Z") {
        auto got = incidents::window_events(db, "alpha", at(from), at(to));
        EXPECT_TRUE(got) << (got ? "" : got.error().message());
        std::vector<std::string> out;
        for (const auto& e : got.value_or(std::vector<IncidentEvent>{}))
            out.push_back(fmt::format("{} {} {} | {} @ {}", e.kind, e.id, e.verdict.value_or("-"),
                                      e.summary, e.at));
        return out;
    }
    void alert(const std::string& id, const std::string& metric, const std::string& fired,
               const char* acked, int count, const char* last_seen,
               const std::string& server = "alpha") {
        auto opt = [](const char* v) { return v ? fmt::format("'{}'", v) : std::string("NULL"); };
        exec(
            fmt::format("INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, "
                        "threshold, message, fired_at, acknowledged_at, count, last_seen_at) "
                        "VALUES ('{}', 'r', '{}', '{}', 1, 1, 'msg {}', '{}', {}, {}, {})",
                        id, server, metric, id, fired, opt(acked), count, opt(last_seen)));
    }
    void sample(const std::string& at, double cpu, double mem, double disk, int failed,
                const std::string& server = "alpha") {
        exec(
            fmt::format("INSERT INTO health_history (server_id, sampled_at, cpu_percent, "
                        "mem_percent, swap_percent, load1, net_rx_rate, net_tx_rate, "
                        "max_disk_percent, failed_services) VALUES ('{}', '{}', {}, {}, 0, 0, 0, "
                        "0, {}, {})",
                        server, at, cpu, mem, disk, failed));
    }
    void audit(const std::string& id, const std::string& at, const std::string& action,
               const char* target, const char* detail, int count) {
        auto opt = [](const char* v) { return v ? fmt::format("'{}'", v) : std::string("NULL"); };
        exec(
            fmt::format("INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, "
                        "target, detail, count) VALUES ('{}', '{}', '{}', 'ok', 'alpha', {}, {}, "
                        "{})",
                        id, at, action, opt(target), opt(detail), count));
    }
    static IncidentEvent event(std::string id, std::string kind, std::string at,
                               std::optional<std::string> server = std::nullopt,
                               std::optional<std::int64_t> offset = std::nullopt) {
        IncidentEvent e;
        e.id = std::move(id);
        e.kind = std::move(kind);
        e.at = std::move(at);
        e.server_id = std::move(server);
        e.summary = "s";
        e.clock_offset_ms = offset;
        return e;
    }

    Incident incident_;
};

TEST_F(IncidentTimeline, TheWindowRunsFromHalfAnHourBeforeTheStartToAQuarterAfterTheResolution) {
    const auto now = at("2025-06-04T12:00:00Z");
    const struct {
        const char* started;
        std::optional<std::string> resolved;
        const char* start;
        const char* end;
    } cases[] = {
        {"2025-06-04T10:00:00.000Z", std::nullopt, "2025-06-04T09:30:00Z", "2025-06-04T12:00:00Z"},
        {"2025-06-04T10:00:00.000Z", "2025-06-04T11:00:00.000Z", "2025-06-04T09:30:00Z",
         "2025-06-04T11:15:00Z"},
        {"2025-06-04T10:00:00.000Z", "2025-06-04T11:50:00.000Z", "2025-06-04T09:30:00Z",
         "2025-06-04T12:00:00Z"},
        {"yesterday", "never", "2025-06-04T11:30:00Z", "2025-06-04T12:00:00Z"},
    };
    for (const auto& c : cases) {
        Incident i = incident_;
        i.started_at = c.started;
        i.resolved_at = c.resolved;
        const auto w = incidents::window_of(i, now);
        EXPECT_EQ(w.start, at(c.start)) << c.started;
        EXPECT_EQ(w.end, at(c.end)) << c.started;
    }
    const auto bounds =
        incidents::text_bounds(at("2025-06-04T09:30:00.250Z"), at("2025-06-04T12:00:00.900Z"));
    EXPECT_EQ(bounds.first, "2025-06-04T09:30:00");
    EXPECT_EQ(bounds.second, "2025-06-04T12:00:01");
}

TEST_F(IncidentTimeline, RecordsAtTheWindowsEdgesCountAndAMillisecondOutsideDoesNot) {
    for (const auto& [id, when] : std::vector<std::pair<std::string, std::string>>{
             {"start", "2025-06-04T09:30:00+00:00"},
             {"before", "2025-06-04T09:29:59.999+00:00"},
             {"end", "2025-06-04T12:00:00.000+00:00"},
             {"after", "2025-06-04T12:00:00.001+00:00"},
             {"garbled", "2025-06-04T10:00:00"}})
        audit(id, when, "terminal.open", "alpha", nullptr, 1);
    EXPECT_EQ(gathered(),
              (std::vector<std::string>{"audit audit:start ok | alpha @ 2025-06-04T09:30:00.000Z",
                                        "audit audit:end ok | alpha @ 2025-06-04T12:00:00.000Z"}));
}

TEST_F(IncidentTimeline, AlertsGiveTheirFiringRepeatAndAcknowledgementInsideTheWindow) {
    alert("a1", "cpu_percent", "2025-06-04T09:00:00+00:00", nullptr, 3,
          "2025-06-04T10:00:00+00:00");
    alert("a2", "cpu_percent", "2025-06-04T10:30:00+00:00", "2025-06-04T12:30:00+00:00", 1,
          nullptr);
    alert("a3", "host_recovered", "2025-06-04T10:40:00+00:00", "2025-06-04T10:41:00+00:00", 2,
          "2025-06-04T10:45:00+00:00");
    alert("a4", "mem_percent", "2025-06-04T11:00:00+00:00", "2025-06-04T11:05:00+00:00", 1,
          nullptr);
    alert("other", "cpu_percent", "2025-06-04T11:00:00+00:00", nullptr, 1, nullptr, "beta");
    EXPECT_EQ(gathered(), (std::vector<std::string>{
                              "alert repeat:a1 fail | msg a1 (\u00d73) @ 2025-06-04T10:00:00.000Z",
                              "alert alert:a2 fail | msg a2 @ 2025-06-04T10:30:00.000Z",
                              "alert repeat:a3 fail | msg a3 (\u00d72) @ 2025-06-04T10:45:00.000Z",
                              "alert alert:a3 ok | msg a3 @ 2025-06-04T10:40:00.000Z",
                              "alert alert:a4 fail | msg a4 @ 2025-06-04T11:00:00.000Z",
                              "alert_ack ack:a4 - | msg a4 @ 2025-06-04T11:05:00.000Z"}));

    // Gathering again after a fourth repeat updates the repeat instead of adding one.
    const auto now = at("2025-06-04T12:00:00Z");
    ASSERT_TRUE(*incidents::collect(db, incident_, now));
    EXPECT_FALSE(*incidents::collect(db, incident_, now));
    exec(
        "UPDATE operator_alerts SET count = 4, last_seen_at = '2025-06-04T10:10:00+00:00' WHERE "
        "id = 'a1'");
    EXPECT_TRUE(*incidents::collect(db, incident_, now));
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events"), 6);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events WHERE id = 'repeat:a1' AND summary = "
                    "'msg a1 (\u00d74)' AND at = '2025-06-04T10:10:00.000Z'"),
              1);
}

TEST_F(IncidentTimeline, HealthSamplesGiveTheirLevelChangesAndFailedServiceCounts) {
    const struct {
        const char* name;
        std::vector<std::tuple<double, double, double, int>> samples;  // the first is a baseline
        bool baseline;
        std::vector<std::string> expected;
    } cases[] = {
        {"healthy only", {{10, 10, 10, 0}, {20, 20, 20, 0}}, false, {}},
        {"first at warning",
         {{80, 10, 10, 0}, {79.5, 10, 10, 0}},
         false,
         {"health warning | warning · CPU 80% · memory 10% · disk 10%",
          "health healthy | healthy · CPU 80% · memory 10% · disk 10%"}},
        {"critical baseline, then healthy",
         {{99, 10, 10, 0}, {10.5, 10, 10, 0}},
         true,
         {"health healthy | healthy · CPU 10% · memory 10% · disk 10%"}},
        {"memory at 95",
         {{10, 95, 84.9, 0}},
         false,
         {"health critical | critical · CPU 10% · memory 95% · disk 85%"}},
        {"disk at 85",
         {{10, 10, 85, 0}},
         false,
         {"health warning | warning · CPU 10% · memory 10% · disk 85%"}},
        {"failed services 0, 2, 2, 0",
         {{10, 10, 10, 0}, {10, 10, 10, 2}, {10, 10, 10, 2}, {10, 10, 10, 0}},
         false,
         {"health critical | critical · CPU 10% · memory 10% · disk 10%",
          "services fail | failed services 0 → 2",
          "health healthy | healthy · CPU 10% · memory 10% · disk 10%",
          "services ok | failed services 2 → 0"}},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM health_history");
        int minute = c.baseline ? -5 : 0;
        for (const auto& [cpu, mem, disk, failed] : c.samples) {
            const int m = minute < 0 ? 25 : 31 + minute;
            sample(fmt::format("2025-06-04T09:{:02}:00+00:00", m), cpu, mem, disk, failed);
            minute = minute < 0 ? 0 : minute + 1;
        }
        std::vector<std::string> got;
        for (const auto& line : gathered()) {
            // "kind id verdict | summary @ at" without the id and the time
            const auto kind_end = line.find(' ');
            const auto id_end = line.find(' ', kind_end + 1);
            got.push_back(line.substr(0, kind_end) +
                          line.substr(id_end, line.find(" @ ") - id_end));
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(incidents::health_level({"t", std::nan(""), std::nan(""), 10, 0}), "healthy");
}

TEST_F(IncidentTimeline, HealthStopsAfterTwoHundredEventsOfAGathering) {
    exec("BEGIN");
    for (int k = 0; k < 600; ++k)
        sample(fmt::format("2025-06-04T10:{:02}:{:02}+00:00", k / 60, k % 60), k % 2 ? 99 : 10, 10,
               10, k % 2);
    exec("COMMIT");
    const auto events = gathered();
    EXPECT_GE(events.size(), 200u);
    EXPECT_LE(events.size(), 201u);
}

TEST_F(IncidentTimeline, RunbookRunsAndAuditedActionsReadAsSummaries) {
    exec(
        "INSERT INTO runbooks (id, name, content_yaml, created_at, updated_at) VALUES "
        "('rb1', 'Restart nginx', 'x', 'c', 'u')");
    exec(
        "INSERT INTO runbook_runs (id, runbook_id, server_id, started_at, status) VALUES "
        "('run1', 'rb1', 'alpha', '2025-06-04T10:00:00Z', 'succeeded'), "
        "('run2', 'gone', 'alpha', '2025-06-04T10:01:00Z', 'failed')");
    audit("e1", "2025-06-04T10:02:00+00:00", "service.action", "nginx", nullptr, 3);
    audit("e2", "2025-06-04T10:03:00+00:00", "remote.run", nullptr, nullptr, 1);
    audit("e3", "2025-06-04T10:04:00+00:00", "file.upload", "/etc/x", "12 bytes", 1);
    audit("e4", "2025-06-04T10:05:00+00:00", "settings.save", "theme", nullptr, 1);
    // An agent's typing and its one-shot command both belong to the server's course; its reading
    // of the screen does not.
    audit("e5", "2025-06-04T10:06:00+00:00", "ai_control.input", "rm -rf /srv/cache",
          "ssh session s1", 1);
    audit("e6", "2025-06-04T10:07:00+00:00", "ai_control.command", "systemctl restart nginx",
          nullptr, 1);
    audit("e7", "2025-06-04T10:08:00+00:00", "ai_control.read", "s1", nullptr, 1);
    EXPECT_EQ(gathered(),
              (std::vector<std::string>{
                  "runbook runbook:run1 succeeded | Restart nginx: succeeded @ "
                  "2025-06-04T10:00:00.000Z",
                  "runbook runbook:run2 failed | gone: failed @ 2025-06-04T10:01:00.000Z",
                  "audit audit:e1 ok | nginx ×3 @ 2025-06-04T10:02:00.000Z",
                  "audit audit:e2 ok |  @ 2025-06-04T10:03:00.000Z",
                  "audit audit:e3 ok | /etc/x · 12 bytes @ 2025-06-04T10:04:00.000Z",
                  "audit audit:e5 ok | rm -rf /srv/cache · ssh session s1 @ "
                  "2025-06-04T10:06:00.000Z",
                  "audit audit:e6 ok | systemctl restart nginx @ 2025-06-04T10:07:00.000Z"}));
}

TEST_F(IncidentTimeline, EntriesFollowTimeKindAndIdWithEachServersLatestOffset) {
    const std::string t = "2025-06-04T10:00:00.000Z";
    const std::vector<IncidentEvent> events = {
        event("n", "note", t),
        event("b-alert", "alert", t, "alpha"),
        event("a-alert", "alert", "2025-06-04T10:00:00.000999Z", "alpha"),
        event("h", "health", t, "beta", -2000),
        event("j", "journal", "2025-06-04T09:00:00.000Z", "gamma", 1999),
        event("n", "note", "2025-06-04T08:00:00.000Z"),
        event("late", "note", "unreadable"),
        event("c", "evidence", "2025-06-04T11:00:00.000Z", "alpha", 5200),
        event("d", "evidence", "2025-06-04T11:01:00.000Z", "alpha", 3000),
        event("x", "restart", "2025-06-04T10:30:00.000Z", "beta"),
    };
    std::vector<std::string> got;
    for (const auto& e : incidents::timeline(events))
        got.push_back(fmt::format(
            "{} {}", e.id,
            e.server_clock_offset_ms ? std::to_string(*e.server_clock_offset_ms) : "null"));
    EXPECT_EQ(got,
              (std::vector<std::string>{"j null", "h -2000", "a-alert 3000", "b-alert 3000",
                                        "n null", "x -2000", "c 3000", "d 3000", "late null"}));
    EXPECT_TRUE(incidents::snapshot_before(event("z", "note", "2025-06-04T12:00:00.000Z"),
                                           event("a", "alert", t)));
    EXPECT_TRUE(incidents::snapshot_before(event("b", "status", t), event("a", "note", t)));
    EXPECT_FALSE(incidents::snapshot_before(event("a", "audit", t), event("b", "evidence", t)));
    const auto entry = incidents::timeline({event("h", "health", t, "beta", -2000)}).front();
    EXPECT_EQ(records::write(entry),
              R"({"id":"h","kind":"health","at":"2025-06-04T10:00:00.000Z","server_id":"beta",)"
              R"("ref_id":null,"summary":"s","verdict":null,"author":null,)"
              R"("clock_offset_ms":-2000,"server_clock_offset_ms":-2000})");
}

TEST_F(IncidentTimeline, TheDetailGathersOnceAndAnUnchangedIncidentIsNotWrittenAgain) {
    alert("a1", "cpu_percent", "2025-06-04T10:30:00+00:00", nullptr, 1, nullptr);
    audit("e1", "2025-06-04T10:31:00+00:00", "terminal.open", "alpha", nullptr, 1);
    sample("2025-06-04T10:32:00+00:00", 99, 10, 10, 0);
    const auto now = at("2025-06-04T12:00:00Z");
    const auto first = incidents::detail(db, "inc", now);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->timeline.size(), 3u);
    EXPECT_EQ(first->timeline[0].id, "alert:a1");
    EXPECT_EQ(first->timeline[2].id, "health:alpha:2025-06-04T10:32:00+00:00");
    const int before = sqlite3_total_changes(db.handle());
    const auto second = incidents::detail(db, "inc", now + std::chrono::minutes(5));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->timeline, first->timeline);
    EXPECT_EQ(sqlite3_total_changes(db.handle()), before);

    const auto missing = incidents::detail(db, "nope", now);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no such incident");
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events WHERE incident_id = 'nope'"), 0);
}

}  // namespace
}  // namespace klv::test
