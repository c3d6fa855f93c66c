// The incident commands behind the real dispatcher and lock gate, over a real AppState on a
// SQLite file and a manual clock: the sources of a new incident and their refusals, the status
// graph and its times, notes and the cap of 2,000 events, edits, deleting, the shared copy's
// refresh, the remembered recipe runs, and the lock.

#include "operations/incidents/commands/incident_commands.hpp"

#include <fmt/format.h>

#include "app/dispatch/command_world.hpp"
#include "base/time.hpp"
#include "operations/diagnostics/collector.hpp"
#include "operations/incidents/recent.hpp"
#include "operations/incidents/shared.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "support/scoped_log.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace dr = diagnostic_recipes;

const auto kNow = *rfc3339::parse("2025-06-04T12:00:00Z");

class IncidentCommands : public DispatchTest {
  protected:
    void SetUp() override {
        open_state();
        dispatch::CommandTable table;
        commands::incidents::register_commands(table, clock);
        serve(std::move(table));
        for (int n = 0; n < 21; ++n)
            exec(
                fmt::format("INSERT INTO servers (id, name, host, username, created_at, "
                            "updated_at) VALUES ('s{0}', 's{0}', 's{0}.example', 'ops', 'x', 'x')",
                            n));
        exec(
            "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
            "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at) VALUES "
            "('r', NULL, 'cpu_percent', 'gt', 90, 1, 300, 1, 'c', 'u')");
        incidents::testing::forget_recipes();
    }
    void TearDown() override { incidents::testing::forget_recipes(); }

    void exec(const std::string& sql) {
        auto db = state->db.lock();
        ASSERT_TRUE(db->exec(sql)) << sql;
    }
    std::int64_t count(const std::string& sql) {
        auto db = state->db.lock();
        return db->query_int64(sql).value_or(-1);
    }
    static json input(json changes = json::object()) {
        json i = {{"title", "disk full"}, {"severity", "high"}, {"server_ids", {"s1"}}};
        i.update(changes);
        return i;
    }
    Answer create(json changes = json::object()) {
        return call("incident_create", {{"input", input(std::move(changes))}});
    }
    std::string created(json changes = json::object()) {
        const auto a = create(std::move(changes));
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? a.value["incident"]["id"].get<std::string>() : "";
    }
    static std::string refusal(const Answer& a) {
        return a.ok ? "ok" : fmt::format("{}: {}", a.field(), a.message());
    }
    void fill(const std::string& id, int n) {
        exec("BEGIN");
        for (int k = 0; k < n; ++k)
            exec(
                fmt::format("INSERT INTO incident_events (incident_id, id, kind, at, summary) "
                            "VALUES ('{}', 'old{}', 'audit', '2025-01-01T00:00:00.000Z', 's')",
                            id, k));
        exec("COMMIT");
    }

    clock::testing::ManualClock clock{kNow};
};

TEST_F(IncidentCommands, AManualStartTimeLiesInThePastYear) {
    const struct {
        json started;
        std::string expected;  // started_at, or the refusal
    } cases[] = {
        {"2025-06-04T12:04:00Z", "2025-06-04T12:04:00.000Z"},
        {"2025-06-04T12:05:00Z", "2025-06-04T12:05:00.000Z"},
        {"2025-06-04T12:06:00Z", "started_at: pick a start time in the past year"},
        {"2024-06-04T12:00:00Z", "2024-06-04T12:00:00.000Z"},
        {"2024-06-02T12:00:00Z", "started_at: pick a start time in the past year"},
        {"2025-06-04T13:30:00+02:00", "2025-06-04T11:30:00.000Z"},
        {"yesterday", "started_at: pick a start time in the past year"},
        {"", "2025-06-04T12:00:00.000Z"},
        {nullptr, "2025-06-04T12:00:00.000Z"},
    };
    for (const auto& c : cases) {
        const auto a = create({{"started_at", c.started}});
        EXPECT_EQ(a.ok ? a.value["incident"]["started_at"].get<std::string>() : refusal(a),
                  c.expected)
            << c.started;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents"), 6);
}

TEST_F(IncidentCommands, AnIncidentFromAnAlertStartsWhenItFiredWithItsServerFirst) {
    exec(
        "INSERT INTO operator_alerts (id, rule_id, server_id, metric, value, threshold, message, "
        "fired_at) VALUES ('a1', 'r', 's2', 'cpu_percent', 99, 90, 'cpu 99', "
        "'2025-06-04T11:50:00+00:00'), ('a2', 'r', 's3', 'cpu_percent', 99, 90, 'cpu', 'soon')");
    const auto a = create({{"alert_id", "a1"}, {"server_ids", {"s1", "s2"}}, {"started_at", "x"}});
    ASSERT_TRUE(a.ok) << a.text;
    const auto& i = a.value["incident"];
    EXPECT_EQ(i["source"], "alert");
    EXPECT_EQ(i["source_ref"], "a1");
    EXPECT_EQ(i["started_at"], "2025-06-04T11:50:00.000Z");
    EXPECT_EQ(i["server_ids"], json({"s2", "s1"}));
    EXPECT_EQ(i["status"], "open");
    std::vector<std::string> kinds;
    for (const auto& e : a.value["timeline"])
        kinds.push_back(e["id"].get<std::string>().starts_with("alert:")
                            ? "alert:a1"
                            : e["summary"].get<std::string>());
    EXPECT_EQ(kinds, (std::vector<std::string>{"alert:a1", "opened"}));
    EXPECT_EQ(a.value["timeline"][1]["author"], nullptr);
    EXPECT_EQ(a.value["timeline"][1]["ref_id"], "open");

    const auto unparsable = create({{"alert_id", "a2"}});
    ASSERT_TRUE(unparsable.ok);
    EXPECT_EQ(unparsable.value["incident"]["started_at"], "2025-06-04T12:00:00.000Z");

    EXPECT_EQ(refusal(create({{"alert_id", "nope"}})), "alert_id: no such alert");
    EXPECT_EQ(refusal(create({{"alert_id", "nope"}, {"recipe_run_id", "nope"}})),
              "source: open an incident from an alert or from a diagnosis, not both");
    EXPECT_EQ(refusal(create({{"title", " "}, {"severity", "x"}})), "title: enter a title");
    EXPECT_EQ(refusal(create({{"severity", "High"}})),
              "severity: the severity must be critical, high, medium or low");
    EXPECT_EQ(refusal(create({{"server_ids", json::array()}})),
              "server_ids: pick at least one server");
    EXPECT_FALSE(call("incident_create", {{"input", "not an object"}}).ok);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents"), 2);
}

TEST_F(IncidentCommands, StatusesMoveAlongTheGraphAndSetTheirTimes) {
    const std::vector<std::string> statuses = {"open", "investigating", "mitigated", "resolved"};
    const std::set<std::pair<std::string, std::string>> allowed = {
        {"open", "investigating"},     {"open", "mitigated"},
        {"open", "resolved"},          {"investigating", "mitigated"},
        {"investigating", "resolved"}, {"mitigated", "investigating"},
        {"mitigated", "resolved"},     {"resolved", "investigating"}};
    for (const auto& from : statuses) {
        for (const auto& to : statuses) {
            const auto id = created();
            exec(fmt::format("UPDATE incidents SET status = '{}' WHERE id = '{}'", from, id));
            clock.advance(1s);
            const auto a = call("incident_set_status", {{"id", id}, {"status", to}});
            if (!allowed.contains({from, to})) {
                EXPECT_EQ(refusal(a),
                          fmt::format("status: an incident cannot go from {} to {}", from, to));
                continue;
            }
            ASSERT_TRUE(a.ok) << from << " -> " << to << a.text;
            const auto& i = a.value["incident"];
            const std::string t =
                time::format_rfc3339(clock.wall_now(), time::Fraction::kMillis, time::Offset::kZ);
            EXPECT_EQ(i["status"], to);
            EXPECT_EQ(i["updated_at"], t);
            EXPECT_EQ(i["resolved_at"], to == "resolved" ? json(t) : json(nullptr));
            EXPECT_EQ(i["mitigated_at"], to == "investigating" ? json(nullptr) : json(t));
            const auto& last = a.value["timeline"].back();
            EXPECT_EQ(last["summary"], fmt::format("{} → {}", from, to));
            EXPECT_EQ(last["ref_id"], to);
        }
    }
    const auto id = created();
    EXPECT_EQ(refusal(call("incident_set_status", {{"id", id}, {"status", "Resolved"}})),
              "status: unknown status");
    EXPECT_EQ(refusal(call("incident_set_status", {{"id", "nope"}, {"status", "resolved"}})),
              "id: no such incident");

    // Resolved, then reopened: the resolution goes, the first mitigation stays.
    clock.advance(1min);
    const auto resolved = call("incident_set_status", {{"id", id}, {"status", "resolved"}});
    clock.advance(1min);
    const auto reopened = call("incident_set_status", {{"id", id}, {"status", "investigating"}});
    ASSERT_TRUE(resolved.ok && reopened.ok);
    EXPECT_EQ(reopened.value["incident"]["resolved_at"], nullptr);
    EXPECT_EQ(reopened.value["incident"]["mitigated_at"],
              resolved.value["incident"]["mitigated_at"]);
}

TEST_F(IncidentCommands, NotesAreCountedAsSentAndAFullIncidentStillTakesStatusMoves) {
    const auto id = created();
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {std::string(8000, 'n'), "ok"},
        {" " + std::string(7999, 'n') + " ", "text: a note holds at most 8000 characters"},
        {" \n\t ", "text: write the note first"},
        {"<b>bold</b>\r\nsecond line", "ok"},
    };
    for (const auto& c : cases) {
        clock.advance(1s);  // notes of one instant would follow their random ids
        EXPECT_EQ(refusal(call("incident_add_note", {{"id", id}, {"text", c.text}})), c.expected)
            << c.text.substr(0, 20);
    }
    const auto last = call("incident_get", {{"id", id}}).value["timeline"].back();
    EXPECT_EQ(last["summary"], "<b>bold</b>\nsecond line");
    EXPECT_EQ(last["kind"], "note");

    fill(id, 2000);
    const std::string before =
        call("incident_get", {{"id", id}}).value["incident"]["updated_at"].get<std::string>();
    clock.advance(1min);
    EXPECT_EQ(refusal(call("incident_add_note", {{"id", id}, {"text", "more"}})),
              "text: this incident already holds 2000 events");
    EXPECT_EQ(call("incident_get", {{"id", id}}).value["incident"]["updated_at"], before);
    EXPECT_TRUE(call("incident_set_status", {{"id", id}, {"status", "investigating"}}).ok);
    EXPECT_TRUE(call("incident_set_status", {{"id", id}, {"status", "resolved"}}).ok);
    EXPECT_EQ(
        count(fmt::format("SELECT COUNT(*) FROM incident_events WHERE incident_id = '{}'", id)),
        2000 + 1 + 2 + 2);
}

TEST_F(IncidentCommands, EditsReplaceTheDescriptionButNeverTheStatus) {
    const auto id = created();
    ASSERT_TRUE(call("incident_set_status", {{"id", id}, {"status", "investigating"}}).ok);
    clock.advance(1min);
    EXPECT_EQ(refusal(call("incident_update",
                           {{"id", id}, {"input", input({{"server_ids", json::array()}})}})),
              "server_ids: pick at least one server");
    const auto a = call("incident_update", {{"id", id},
                                            {"input",
                                             {{"title", "db down"},
                                              {"severity", "critical"},
                                              {"owner", "Ana"},
                                              {"server_ids", {"s3", "s1", "s3"}},
                                              {"status", "resolved"}}}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.value["incident"]["title"], "db down");
    EXPECT_EQ(a.value["incident"]["status"], "investigating");
    EXPECT_EQ(a.value["incident"]["owner"], "Ana");
    EXPECT_EQ(a.value["incident"]["server_ids"], json({"s3", "s1"}));
    EXPECT_EQ(a.value["incident"]["updated_at"], "2025-06-04T12:01:00.000Z");
    const auto listed = call("incidents_list");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.value.size(), 1u);
    EXPECT_EQ(listed.value[0], a.value["incident"]);
}

TEST_F(IncidentCommands, ASharedIncidentIsNotDeletedAndAFailedRefreshIsOneWarning) {
    ScopedLog log;
    const auto id = created();
    exec(fmt::format(
        "UPDATE incidents SET shared_org_id = 'org', shared_item_id = 'item' WHERE id = '{}'", id));
    EXPECT_EQ(refusal(call("incident_delete", {{"id", id}})),
              "id: stop sharing this incident before you delete it");
    const auto got = call("incident_get", {{"id", id}});
    EXPECT_TRUE(got.ok) << got.text;
    EXPECT_EQ(log.count("incidents: could not update the shared copy: this device does not hold "
                        "the organization's shared vault"),
              1u);
    exec(
        fmt::format("UPDATE incidents SET shared_org_id = NULL, shared_item_id = NULL WHERE id = "
                    "'{}'",
                    id));
    const auto deleted = call("incident_delete", {{"id", id}});
    EXPECT_TRUE(deleted.ok);
    EXPECT_EQ(deleted.text, "null");
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events"), 0);
    EXPECT_EQ(refusal(call("incident_get", {{"id", id}})), "id: no such incident");

    EXPECT_EQ(call("incidents_shared_list").text, "[]");
    EXPECT_EQ(refusal(call("incident_shared_get", {{"itemId", "item"}})),
              "item_id: that incident is not shared with you");
}

TEST_F(IncidentCommands, RecipeRunsAreRememberedSixteenDeepAndOpenOrJoinIncidents) {
    auto run = [](std::string id, std::string server, std::vector<std::int64_t> at_ms = {}) {
        incidents::RecipeRecord r{std::move(id), std::move(server), "", {}, {},
                                  "disk_full",   dr::Outcome::cause};
        r.causes.push_back(dr::Cause{"disk_full", "/ is full", {}, {}, {}});
        for (auto ms : at_ms) {
            dr::Evidence e;
            e.probe = "df";
            e.at_ms = ms;
            e.verdict = dr::Verdict::fail;
            e.detail = "/ 99%";
            r.evidence.push_back(e);
        }
        return r;
    };
    for (int n = 0; n < 17; ++n)
        incidents::remember_recipe(run(fmt::format("run{}", n), "s1"));
    EXPECT_FALSE(incidents::recalled_recipe("run0"));
    EXPECT_TRUE(incidents::recalled_recipe("run1"));
    incidents::remember_recipe(run("run1", "s2"));
    incidents::remember_recipe(run("extra", "s2"));
    EXPECT_EQ(incidents::recalled_recipe("run1")->server_id, "s2");
    EXPECT_FALSE(incidents::recalled_recipe("run2"));
    EXPECT_FALSE(incidents::recalled_recipe("RUN1"));

    const std::int64_t now_ms = 1'749'038'400'000;
    incidents::remember_recipe(run("ago", "s5", {now_ms - 600'000, now_ms - 590'000}));
    const auto from_run = create({{"recipe_run_id", "ago"}, {"server_ids", {"s1", "s5"}}});
    ASSERT_TRUE(from_run.ok) << from_run.text;
    const auto& i = from_run.value["incident"];
    EXPECT_EQ(i["started_at"], "2025-06-04T11:50:00.000Z");
    EXPECT_EQ(i["server_ids"], json({"s5", "s1"}));
    EXPECT_EQ(i["source"], "recipe");
    EXPECT_EQ(i["source_ref"], "disk_full");
    std::vector<std::string> kinds;
    for (const auto& e : from_run.value["timeline"])
        kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"evidence", "evidence", "diagnosis", "status"}));
    EXPECT_EQ(create({{"recipe_run_id", "extra"}}).value["incident"]["started_at"],
              "2025-06-04T12:00:00.000Z");
    EXPECT_EQ(refusal(create({{"recipe_run_id", "run0"}})),
              "recipe_run_id: that diagnosis is no longer available; run the recipe again");

    // Adding a run of a server the incident covers keeps the list; a 21st server is refused and
    // nothing of the run is stored.
    std::vector<std::string> twenty;
    for (int n = 1; n <= 20; ++n)
        twenty.push_back(fmt::format("s{}", n));
    const auto full = created({{"server_ids", twenty}});
    incidents::remember_recipe(run("s0-run", "s0"));
    const auto events_before = count("SELECT COUNT(*) FROM incident_events");
    EXPECT_EQ(refusal(call("incident_add_recipe", {{"id", full}, {"recipeRunId", "s0-run"}})),
              "server_ids: an incident covers at most 20 servers");
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events"), events_before);
    clock.advance(1min);
    const auto joined = call("incident_add_recipe", {{"id", full}, {"recipeRunId", "ago"}});
    ASSERT_TRUE(joined.ok) << joined.text;
    EXPECT_EQ(joined.value["incident"]["server_ids"], json(twenty));
    EXPECT_EQ(joined.value["incident"]["updated_at"], "2025-06-04T12:01:00.000Z");
    EXPECT_EQ(refusal(call("incident_add_recipe", {{"id", "nope"}, {"recipeRunId", "ago"}})),
              "id: no such incident");

    // The reaction remembers what the recipe command hands over.
    commands::incidents::register_reactions();
    dr::FinishedRun finished{"handed", "s7", "disk_full", "", {}, {}, dr::Outcome::healthy};
    for (const auto& entry : dr::finished().ordered())
        if (entry.name == "incidents") entry.step(finished);
    EXPECT_EQ(incidents::recalled_recipe("handed")->server_id, "s7");
}

TEST_F(IncidentCommands, EveryCommandAnswersLockedWhileLockedAndWritesNothing) {
    const auto id = created();
    const auto events = count("SELECT COUNT(*) FROM incident_events");
    set_locked(*state, true);
    const std::vector<std::pair<std::string, json>> calls = {
        {"incident_create", {{"input", input()}}},
        {"incident_update", {{"id", id}, {"input", input()}}},
        {"incident_set_status", {{"id", id}, {"status", "resolved"}}},
        {"incident_add_note", {{"id", id}, {"text", "x"}}},
        {"incident_delete", {{"id", id}}},
        {"incident_get", {{"id", id}}},
        {"incidents_list", json::object()},
        {"incident_add_recipe", {{"id", id}, {"recipeRunId", "r"}}},
        {"incidents_shared_list", json::object()},
        {"incident_shared_get", {{"itemId", "i"}}},
        {"cross_host_collect",
         {{"runId", "r"},
          {"serverIds", {"s1"}},
          {"from", "2025-06-04T11:00:00Z"},
          {"to", "2025-06-04T12:00:00Z"}}},
    };
    for (const auto& [name, args] : calls) {
        SCOPED_TRACE(name);
        EXPECT_EQ(call(name, args).code(), "app.locked");
        EXPECT_EQ(call(name, args, true).code(), "app.locked");
    }
    set_locked(*state, false);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events"), events);
}

}  // namespace
}  // namespace klv::test
