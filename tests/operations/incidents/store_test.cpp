// The incident store on a real database file: the list's bound and order, the rows it cannot
// read, what a save keeps from the first insert, the checks of what may be stored, deleting with
// the events, and the JSON forms of the records.

#include "operations/incidents/store.hpp"

#include <fmt/format.h>

#include "models/record.hpp"
#include "operations/alerts/alerts_world.hpp"

namespace klv::test {
namespace {

using incidents::Incident;

class IncidentStore : public AlertStore {
  protected:
    static Incident incident(std::string id, std::string status, std::string updated_at) {
        Incident i;
        i.id = std::move(id);
        i.title = "disk full";
        i.status = std::move(status);
        i.severity = "high";
        i.server_ids = {"alpha", "beta"};
        i.source = "manual";
        i.started_at = "2025-06-04T10:00:00.000Z";
        i.created_at = "2025-06-04T10:01:00.000Z";
        i.updated_at = std::move(updated_at);
        return i;
    }
    void save(const Incident& i) {
        auto r = incidents::save(db, i);
        ASSERT_TRUE(r) << r.error().message();
    }
    static std::string refusal(const DomainError& e) {
        return fmt::format("{}: {}", e.context().count("field") ? e.context().at("field") : "?",
                           e.message());
    }
};

TEST_F(IncidentStore, ListsAtMostFiveHundredUnresolvedFirstNewestUpdateFirst) {
    exec("BEGIN");
    for (int n = 0; n < 600; ++n)
        save(incident(fmt::format("i{:03}", n), n % 3 == 0 ? "resolved" : "open",
                      fmt::format("2025-06-04T10:{:02}:{:02}.000Z", n / 60, n % 60)));
    exec("COMMIT");
    const auto listed = incidents::list(db);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 500u);
    // 400 unresolved, then the 100 newest of the 200 resolved.
    for (std::size_t k = 0; k < 500; ++k)
        EXPECT_EQ((*listed)[k].status == "resolved", k >= 400) << k;
    for (std::size_t k = 1; k < 500; ++k) {
        if ((k < 400) == (k - 1 < 400)) {
            EXPECT_GT((*listed)[k - 1].updated_at, (*listed)[k].updated_at) << k;
        }
    }
    EXPECT_EQ(listed->front().id, "i599");
    EXPECT_EQ(listed->back().id, "i300");
}

TEST_F(IncidentStore, AnUnreadableServerListReadsAsEmptyAndAMissingIncidentIsRefused) {
    save(incident("a", "open", "2025-06-04T11:00:00.000Z"));
    save(incident("b", "open", "2025-06-04T11:00:00.000Z"));
    exec("UPDATE incidents SET server_ids_json = '{\"alpha\":1}' WHERE id = 'a'");
    exec("UPDATE incidents SET server_ids_json = 'not json' WHERE id = 'b'");
    for (const char* id : {"a", "b"}) {
        const auto got = incidents::get(db, id);
        ASSERT_TRUE(got) << id;
        EXPECT_TRUE(got->server_ids.empty()) << id;
    }
    const auto missing = incidents::get(db, "nope");
    ASSERT_FALSE(missing);
    EXPECT_EQ(refusal(missing.error()), "id: no such incident");
}

TEST_F(IncidentStore, SavingAgainKeepsTheFirstInsertsSourceAndTimes) {
    Incident first = incident("a", "open", "2025-06-04T11:00:00.000Z");
    first.source = "alert";
    first.source_ref = "alert-1";
    save(first);
    Incident second = first;
    second.title = "disk full again";
    second.status = "mitigated";
    second.severity = "critical";
    second.owner = "Ana";
    second.owner_user_id = "6f1c2b1e-0a7e-4c55-9d55-2f3b8d3f4a10";
    second.server_ids = {"gamma"};
    second.source = "recipe";
    second.source_ref = "disk_full";
    second.started_at = "2025-01-01T00:00:00.000Z";
    second.created_at = "2025-01-01T00:00:00.000Z";
    second.updated_at = "2025-06-04T12:00:00.000Z";
    second.mitigated_at = "2025-06-04T12:00:00.000Z";
    second.resolved_at = "2025-06-04T12:30:00.000Z";
    second.shared_org_id = "org";
    second.shared_item_id = "item";
    save(second);
    Incident expected = second;
    expected.source = first.source;
    expected.source_ref = first.source_ref;
    expected.started_at = first.started_at;
    expected.created_at = first.created_at;
    const auto got = incidents::get(db, "a");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, expected);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents"), 1);
    auto stored = db.prepare("SELECT server_ids_json FROM incidents");
    ASSERT_TRUE(stored && *stored->step());
    EXPECT_EQ(stored->column_text(0), "[\"gamma\"]");
}

TEST_F(IncidentStore, DeletingRemovesTheEventsEvenWithoutForeignKeys) {
    exec("PRAGMA foreign_keys = OFF");
    save(incident("a", "open", "2025-06-04T11:00:00.000Z"));
    save(incident("b", "open", "2025-06-04T11:00:00.000Z"));
    for (const char* owner : {"a", "a", "b"})
        exec(
            fmt::format("INSERT INTO incident_events (incident_id, id, kind, at, summary) "
                        "VALUES ('{}', lower(hex(randomblob(8))), 'note', 'x', 's')",
                        owner));
    ASSERT_TRUE(incidents::delete_incident(db, "a"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM incidents"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events WHERE incident_id = 'a'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incident_events WHERE incident_id = 'b'"), 1);
}

TEST_F(IncidentStore, TitlesAndSeveritiesAreCheckedAsStored) {
    const std::string long_title(250, 't');
    const struct {
        std::string title;
        std::string expected;  // stored title, or the refusal
    } titles[] = {
        {"  Disk full on web-1 ", "Disk full on web-1"},
        {long_title, std::string(199, 't') + "\u2026"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {"line\none", "line one"},
        {"   ", "title: enter a title"},
        {"\x01\x02\t", "title: enter a title"},
        {"", "title: enter a title"},
    };
    for (const auto& c : titles) {
        const auto got = incidents::validate_title(c.title);
        EXPECT_EQ(got ? *got : refusal(got.error()), c.expected) << c.title;
    }
    for (const char* good : {"critical", "high", "medium", "low"})
        EXPECT_TRUE(incidents::validate_severity(good)) << good;
    for (const char* bad : {"High", " high", "high ", "", "urgent"}) {
        const auto got = incidents::validate_severity(bad);
        ASSERT_FALSE(got) << bad;
        EXPECT_EQ(refusal(got.error()),
                  "severity: the severity must be critical, high, medium or low");
    }
}

TEST_F(IncidentStore, AnOwnerIdNeedsANameAndMustBeAUuid) {
    using Opt = std::optional<std::string>;
    const std::string id = "6F1C2B1E-0A7E-4C55-9D55-2F3B8D3F4A10";
    const struct {
        Opt name, id;
        std::string expected;
    } cases[] = {
        {std::nullopt, std::nullopt, "- / -"},
        {"  Ana ", std::nullopt, "Ana / -"},
        {"Ana", "   ", "Ana / -"},
        {"Ana", "  " + id + " ", "Ana / " + id},
        {"Ana", "6f1c2b1e0a7e4c559d552f3b8d3f4a10", "Ana / 6f1c2b1e0a7e4c559d552f3b8d3f4a10"},
        {"Ana", "{" + id + "}", "Ana / {" + id + "}"},
        {"Ana", "urn:uuid:" + id, "Ana / urn:uuid:" + id},
        {"   ", id, "owner: an owner id needs the owner's name"},
        {std::nullopt, id, "owner: an owner id needs the owner's name"},
        {"Ana", "ana@example.com",
         "owner_user_id: the owner must be one of the organisation's people (an unknown id was "
         "given)"},
    };
    for (const auto& c : cases) {
        const auto got = incidents::validate_owner(c.name, c.id);
        EXPECT_EQ(got ? fmt::format("{} / {}", got->first.value_or("-"), got->second.value_or("-"))
                      : refusal(got.error()),
                  c.expected)
            << c.name.value_or("(none)") << " " << c.id.value_or("(none)");
    }
}

TEST_F(IncidentStore, ServersLoseRepeatsAndAreCountedBeforeTheyAreLookedUp) {
    std::vector<std::string> twenty, twenty_one_unknown, repeating;
    for (int n = 0; n < 20; ++n) {
        add_server(fmt::format("s{}", n), std::nullopt);
        twenty.push_back(fmt::format("s{}", n));
    }
    for (int n = 0; n < 21; ++n)
        twenty_one_unknown.push_back(fmt::format("missing{}", n));
    for (int n = 0; n < 25; ++n)
        repeating.push_back(fmt::format("s{}", n % 20));
    const struct {
        std::vector<std::string> ids;
        std::string expected;
    } cases[] = {
        {{"beta", "alpha", "beta"}, "beta,alpha"},
        {{}, "server_ids: pick at least one server"},
        {twenty, fmt::format("{}", fmt::join(twenty, ","))},
        {repeating, fmt::format("{}", fmt::join(twenty, ","))},
        {twenty_one_unknown, "server_ids: an incident covers at most 20 servers"},
        {{"alpha", "Alpha"}, "server_ids: unknown server"},
    };
    for (const auto& c : cases) {
        const auto got = incidents::validate_servers(db, c.ids);
        EXPECT_EQ(got ? fmt::format("{}", fmt::join(*got, ",")) : refusal(got.error()), c.expected);
    }
    EXPECT_EQ(*incidents::server_name(db, "beta"), std::optional<std::string>("beta"));
    EXPECT_EQ(*incidents::server_name(db, "nobody"), std::nullopt);
}

TEST_F(IncidentStore, RecordsReadAndWriteTheirJsonForms) {
    EXPECT_EQ(records::write(incident("a", "open", "u")),
              R"({"id":"a","title":"disk full","status":"open","severity":"high","owner":null,)"
              R"("owner_user_id":null,"server_ids":["alpha","beta"],"source":"manual",)"
              R"("source_ref":null,"started_at":"2025-06-04T10:00:00.000Z",)"
              R"("created_at":"2025-06-04T10:01:00.000Z","updated_at":"u","mitigated_at":null,)"
              R"("resolved_at":null,"shared_org_id":null,"shared_item_id":null})");
    const auto input = records::read<incidents::IncidentInput>(
        R"({"title":"t","server_ids":["a"],"alert_id":null,"colour":"red"})");
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->title, "t");
    EXPECT_EQ(input->severity, "");
    EXPECT_EQ(input->alert_id, std::nullopt);
    EXPECT_FALSE(records::read<incidents::IncidentInput>(R"({"title":"a","title":"b"})"));
    EXPECT_FALSE(records::read<incidents::IncidentEdit>(R"({"severity":"low","severity":"low"})"));
    const auto edit = records::read<incidents::IncidentEdit>(R"({"started_at":"x"})");
    ASSERT_TRUE(edit);
    EXPECT_TRUE(edit->server_ids.empty());
}

}  // namespace
}  // namespace klv::test
