// An incident's events on a real database file: inserting or updating only what changed, the
// shared room of 2,000, the bounds and cleaning of summaries and authors, the events of a recipe
// run, the time of a millisecond count and the JSON form.

#include "operations/incidents/events.hpp"

#include <limits>

#include <fmt/format.h>

#include "models/record.hpp"
#include "operations/alerts/alerts_world.hpp"

namespace klv::test {
namespace {

using incidents::IncidentEvent;
namespace dr = diagnostic_recipes;

class IncidentEvents : public AlertStore {
  protected:
    void SetUp() override {
        AlertStore::SetUp();
        incidents::Incident i;
        i.id = "inc";
        i.title = "t";
        i.status = "open";
        i.severity = "low";
        i.server_ids = {"alpha"};
        i.source = "manual";
        i.started_at = i.created_at = i.updated_at = "2025-06-04T10:00:00.000Z";
        ASSERT_TRUE(incidents::save(db, i));
    }
    static IncidentEvent event(std::string id, std::string summary, std::string kind = "alert") {
        IncidentEvent e;
        e.id = std::move(id);
        e.kind = std::move(kind);
        e.at = "2025-06-04T10:05:00.000Z";
        e.server_id = "alpha";
        e.summary = std::move(summary);
        return e;
    }
    bool put(const IncidentEvent& e, std::int64_t& room) {
        auto r = incidents::put_event(db, "inc", e, room);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(false);
    }
    bool put_all(const std::vector<IncidentEvent>& list) {
        auto r = incidents::put_events(db, "inc", list);
        EXPECT_TRUE(r) << r.error().message();
        return r.value_or(false);
    }
    IncidentEvent stored(const std::string& id) {
        auto all = incidents::events(db, "inc");
        EXPECT_TRUE(all);
        for (auto& e : *all)
            if (e.id == id) return e;
        ADD_FAILURE() << "no event " << id;
        return {};
    }
    void fill(int n) {
        exec("BEGIN");
        for (int k = 0; k < n; ++k)
            exec(
                fmt::format("INSERT INTO incident_events (incident_id, id, kind, at, summary) "
                            "VALUES ('inc', 'old{}', 'note', 'x', 's')",
                            k));
        exec("COMMIT");
    }
    int total_changes() { return sqlite3_total_changes(db.handle()); }
};

TEST_F(IncidentEvents, AnEventIsInsertedOnceAndUpdatedOnlyInItsTimeSummaryAndVerdict) {
    std::int64_t room = 5;
    auto e = event("alert:a1", "cpu above 90");
    e.author = "Ana";
    e.clock_offset_ms = 1200;
    EXPECT_TRUE(put(e, room));
    EXPECT_EQ(room, 4);
    const int before = total_changes();
    EXPECT_FALSE(put(e, room));
    EXPECT_EQ(total_changes(), before);

    auto other_kind = e;
    other_kind.kind = "health";
    other_kind.author = "Bo";
    other_kind.server_id = "beta";
    other_kind.clock_offset_ms = std::nullopt;
    EXPECT_FALSE(put(other_kind, room));
    EXPECT_EQ(stored("alert:a1"), e);

    struct Change {
        const char* what;
        void (*apply)(IncidentEvent&);
    };
    for (const Change c :
         {Change{"summary", [](IncidentEvent& x) { x.summary = "cpu 99"; }},
          Change{"at", [](IncidentEvent& x) { x.at = "2025-06-04T10:06:00.000Z"; }},
          Change{"verdict", [](IncidentEvent& x) { x.verdict = "fail"; }},
          Change{"verdict gone", [](IncidentEvent& x) { x.verdict.reset(); }}}) {
        c.apply(e);
        EXPECT_TRUE(put(e, room)) << c.what;
        EXPECT_EQ(room, 4) << c.what;
        EXPECT_EQ(stored("alert:a1"), e) << c.what;
    }
    std::int64_t none = 0;
    EXPECT_FALSE(put(event("alert:a2", "new"), none));
    EXPECT_EQ(incidents::events(db, "inc")->size(), 1u);
}

TEST_F(IncidentEvents, TheRoomOfTwoThousandIsSharedAndExistingEventsStillUpdate) {
    fill(1999);
    EXPECT_TRUE(put_all({event("n1", "a"), event("n2", "b"), event("n3", "c")}));
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events"), 2000);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events WHERE id = 'n1'"), 1);

    fill(0);
    exec(
        "INSERT INTO incident_events (incident_id, id, kind, at, summary) VALUES "
        "('inc', 'status1', 'status', 'x', 's'), ('inc', 'status2', 'status', 'x', 's')");
    ASSERT_EQ(count("SELECT COUNT(*) FROM incident_events"), 2002);
    EXPECT_FALSE(put_all({event("n4", "d")}));
    EXPECT_TRUE(put_all({event("n4", "d"), event("n1", "changed")}));
    EXPECT_EQ(stored("n1").summary, "changed");
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events"), 2002);
}

TEST_F(IncidentEvents, SummariesAndAuthorsAreBoundedAndCleaned) {
    const std::string smile = "\U0001F600";
    std::string astral;
    for (int k = 0; k < 8000; ++k)
        astral += smile;
    const struct {
        const char* kind;
        std::string summary;
        std::string expected;
    } cases[] = {
        {"note", std::string(8000, 'a'), std::string(8000, 'a')},
        {"note", std::string(8001, 'a'), std::string(7999, 'a') + "\u2026"},
        {"note", astral, astral},
        {"note", astral + "b", astral.substr(0, 7999 * smile.size()) + "\u2026"},
        {"note", "one\r\ntwo\r\n", "one\ntwo"},
        {"note", "  ring\a the\tbell\u0085 \x7f<b>x</b>\n\n", "ring the\tbell <b>x</b>"},
        {"note", "lone\rreturn", "lonereturn"},
        {"alert", "first\nsecond", "first second"},
        {"alert", std::string(301, 's'), std::string(299, 's') + "\u2026"},
        {"alert", std::string(300, 's'), std::string(300, 's')},
        {"alert", " \t ", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::int64_t room = 1;
        const std::string id = fmt::format("e{}", n++);
        put(event(id, c.summary, c.kind), room);
        EXPECT_EQ(stored(id).summary, c.expected) << c.kind << " " << c.summary.substr(0, 40);
    }
    EXPECT_EQ(incidents::stored_author("   "), std::nullopt);
    EXPECT_EQ(incidents::stored_author(std::nullopt), std::nullopt);
    EXPECT_EQ(incidents::stored_author(std::string(201, 'a')), std::string(199, 'a') + "\u2026");
    std::int64_t room = 1;
    auto blank = event("blank-author", "s", "note");
    blank.author = "  ";
    put(blank, room);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events WHERE id = 'blank-author' AND author IS "
                    "NULL"),
              1);
}

TEST_F(IncidentEvents, ARecipeRunBecomesItsEvidenceAndThenItsDiagnosis) {
    const auto now = at("2025-06-04T12:00:00+00:00");
    const std::int64_t t1 = 1'749'038'400'000;  // 2025-06-04T12:00:00Z
    auto evidence = [](std::string probe, std::int64_t at_ms, dr::Verdict v, std::string detail,
                       std::optional<dr::Reason> reason = std::nullopt) {
        dr::Evidence e;
        e.probe = std::move(probe);
        e.at_ms = at_ms;
        e.exit_code = 0;
        e.verdict = v;
        e.detail = std::move(detail);
        e.reason = reason;
        return e;
    };

    incidents::RecipeRecord bare{
        "run", "alpha", "", {}, {}, "disk_full", dr::Outcome::inconclusive};
    auto events = incidents::recipe_events(bare, now);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, "diagnosis");
    EXPECT_EQ(events[0].at, "2025-06-04T12:00:00.000Z");
    EXPECT_EQ(events[0].summary, "disk_full");
    EXPECT_EQ(events[0].ref_id, "disk_full/inconclusive");
    EXPECT_EQ(events[0].verdict, "inconclusive");
    EXPECT_EQ(events[0].server_id, "alpha");
    bare.target = "nginx";
    EXPECT_EQ(incidents::recipe_events(bare, now)[0].summary, "disk_full (nginx)");

    auto clock = evidence("clock_offset", t1, dr::Verdict::fail, "server clock +45.2 s");
    clock.output = "1749038445.200000000\n";
    auto failed_clock = clock;
    failed_clock.exit_code = 1;
    auto unreadable_clock = clock;
    unreadable_clock.output = "date: not found\n";
    incidents::RecipeRecord run{
        "run",
        "diag2",
        "",
        {dr::Cause{"clock_drift", "the clock is 45 s ahead", {}, {}, {}}},
        {evidence("df", t1 - 5000, dr::Verdict::fail, "  / is 99% full \n"),
         evidence("inodes", t1 - 4000, dr::Verdict::unknown, "", dr::Reason::timeout),
         evidence("mounts", t1 - 3000, dr::Verdict::ok, ""), clock, failed_clock, unreadable_clock},
        "clock_drift",
        dr::Outcome::cause};
    events = incidents::recipe_events(run, now);
    ASSERT_EQ(events.size(), 7u);
    const std::vector<std::string> summaries = {"/ is 99% full",
                                                "unknown (timeout)",
                                                "ok",
                                                "server clock +45.2 s",
                                                "server clock +45.2 s",
                                                "server clock +45.2 s",
                                                "clock_drift: the clock is 45 s ahead"};
    const std::vector<std::optional<std::int64_t>> offsets = {
        std::nullopt, std::nullopt, std::nullopt, 45200, std::nullopt, std::nullopt, std::nullopt};
    for (std::size_t k = 0; k < events.size(); ++k) {
        EXPECT_EQ(events[k].summary, summaries[k]) << k;
        EXPECT_EQ(events[k].clock_offset_ms, offsets[k]) << k;
        EXPECT_EQ(events[k].server_id, "diag2") << k;
        EXPECT_EQ(events[k].id.size(), 36u) << k;
    }
    EXPECT_EQ(events[0].kind, "evidence");
    EXPECT_EQ(events[0].ref_id, "clock_drift/df");
    EXPECT_EQ(events[0].verdict, "fail");
    EXPECT_EQ(events[0].at, "2025-06-04T11:59:55.000Z");
    EXPECT_EQ(events[1].verdict, "unknown");
    EXPECT_EQ(events[6].ref_id, "clock_drift/clock_drift");
    EXPECT_EQ(events[6].verdict, "cause");
    EXPECT_EQ(events[6].at, "2025-06-04T12:00:00.000Z");
    EXPECT_NE(events[0].id, incidents::recipe_events(run, now)[0].id);

    run.causes[0].detail = "";
    run.target = "ntp";
    EXPECT_EQ(incidents::recipe_events(run, now).back().summary, "clock_drift (ntp)");
}

TEST_F(IncidentEvents, MillisecondsOutsideTheCalendarGiveNow) {
    const auto now = at("2025-06-04T12:00:00+00:00");
    const struct {
        std::int64_t ms;
        std::string expected;
    } cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1'749'038'400'123, "2025-06-04T12:00:00.123Z"},
        {9'223'372'036'854, "2262-04-11T23:47:16.854Z"},
        {9'223'372'036'855, "2025-06-04T12:00:00.000Z"},
        {-9'223'372'036'855, "2025-06-04T12:00:00.000Z"},
        {std::numeric_limits<std::int64_t>::max(), "2025-06-04T12:00:00.000Z"},
        {std::numeric_limits<std::int64_t>::min(), "2025-06-04T12:00:00.000Z"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(incidents::stamp(incidents::time_of_ms(c.ms, now)), c.expected) << c.ms;
    EXPECT_EQ(incidents::label(dr::Outcome::healthy), "healthy");
}

TEST_F(IncidentEvents, TheJsonFormHasEveryKeyAndNeedsTheFourRequiredOnes) {
    auto e = event("note-1", "hi", "note");
    e.clock_offset_ms = -2000;
    EXPECT_EQ(
        records::write(e),
        R"({"id":"note-1","kind":"note","at":"2025-06-04T10:05:00.000Z","server_id":"alpha",)"
        R"("ref_id":null,"summary":"hi","verdict":null,"author":null,"clock_offset_ms":-2000})");
    const auto read = records::read<IncidentEvent>(
        R"({"id":"a","kind":"note","at":"t","summary":"s","extra":[1],"verdict":null})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->summary, "s");
    for (const char* bad :
         {R"({"id":"a","kind":"note","at":"t"})", R"({"kind":"note","at":"t","summary":"s"})",
          R"({"id":"a","kind":"note","at":"t","summary":"s","clock_offset_ms":"5"})"})
        EXPECT_FALSE(records::read<IncidentEvent>(std::string_view(bad))) << bad;
}

}  // namespace
}  // namespace klv::test
