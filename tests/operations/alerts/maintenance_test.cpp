// Maintenance windows on a real database file: activeness against Python's zoneinfo over the 2025
// clock changes, coverage by server and folder, the save's checks, listing and pruning.

#include "operations/alerts/maintenance.hpp"

#include "base/local_time/zone_oracle.hpp"
#include "operations/alerts/alerts_world.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using maintenance::MaintenanceWindowInput;
using maintenance::OnceSchedule;
using maintenance::WeeklySchedule;
using maintenance::WindowSchedule;

local_time::Zone zone_named(const char* name) {
    auto z = local_time::zone(name);
    EXPECT_TRUE(z) << name;
    return z.value_or(local_time::Zone());
}

class Maintenance : public AlertStore {
  protected:
    void TearDown() override { local_time::testing::set_local_zone(local_time::Zone()); }

    Result<maintenance::MaintenanceWindow> save(MaintenanceWindowInput input,
                                                time::Clock::time_point now) {
        return maintenance::save(db, input, now);
    }
    void plant(const std::string& id, const std::string& created, const std::string& schedule,
               const char* server = "'alpha'", const char* folder = "NULL") {
        exec(fmt::format(
            "INSERT INTO maintenance_windows (id, name, server_id, group_path, schedule_json, "
            "pause_runbooks, created_at, updated_at) VALUES ('{}', 'w', {}, {}, '{}', 0, '{}', "
            "'{}')",
            id, server, folder, schedule, created, created));
    }
    std::vector<std::string> ids(const Result<std::vector<maintenance::MaintenanceWindow>>& ws) {
        EXPECT_TRUE(ws) << ws.error().display();
        std::vector<std::string> out;
        if (ws)
            for (const auto& w : *ws)
                out.push_back(w.id);
        return out;
    }
};

TEST_F(Maintenance, OnceAndWeeklyActivenessAtTheirEdges) {
    const auto utc = local_time::Zone();
    const WindowSchedule once = OnceSchedule{"2025-04-12T22:00:00+02:00", "2025-04-13T02:00:00Z"};
    // Mondays 22:00 for 3 h; Sundays 23:00 for 2 h; a whole week from Monday 00:00.
    const WindowSchedule monday = WeeklySchedule{{1}, "22:00", 180};
    const WindowSchedule sunday = WeeklySchedule{{7}, "23:00", 120};
    const WindowSchedule week = WeeklySchedule{{1}, "00:00", 10080};
    struct Case {
        const WindowSchedule* schedule;
        const char* now;
        bool active;
    };
    const Case cases[] = {
        {&once, "2025-04-12T19:59:59.999+00:00", false},
        {&once, "2025-04-12T20:00:00+00:00", true},
        {&once, "2025-04-13T01:59:59+00:00", true},
        {&once, "2025-04-13T02:00:00+00:00", false},
        {&monday, "2025-06-02T21:59:59+00:00", false},  // a Monday
        {&monday, "2025-06-02T22:00:00+00:00", true},
        {&monday, "2025-06-03T00:30:00+00:00", true},  // found a day back
        {&monday, "2025-06-03T01:00:00+00:00", false},
        {&sunday, "2025-06-09T00:30:00+00:00", true},  // Monday, across the week's end
        {&week, "2025-06-08T23:59:00+00:00", true},    // found six days back
        {&week, "2025-06-09T00:00:00+00:00", true},    // the next Monday's start
        {&week, "2025-06-07T12:00:00+00:00", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(maintenance::is_active(*c.schedule, at(c.now), utc), c.active)
            << records::write(*c.schedule) << " at " << c.now;
    // Times that do not read make a window inactive.
    for (const WindowSchedule& bad :
         {WindowSchedule(OnceSchedule{"soon", "2099-01-01T00:00:00Z"}),
          WindowSchedule(WeeklySchedule{{1, 2, 3, 4, 5, 6, 7}, "24:00", 10080})})
        EXPECT_FALSE(maintenance::is_active(bad, at("2025-06-04T12:00:00Z"), utc));

    // Where clocks jump from 02:00 to 03:00 a start at 02:30 begins at 03:30; where they fall
    // back from 03:00 to 02:00 a start at 02:30 begins at the first 02:30.
    const auto berlin = zone_named("Europe/Berlin");
    const WindowSchedule half_past_two = WeeklySchedule{{7}, "02:30", 30};
    EXPECT_FALSE(maintenance::is_active(half_past_two, at("2025-03-30T03:29:59+02:00"), berlin));
    EXPECT_TRUE(maintenance::is_active(half_past_two, at("2025-03-30T03:30:00+02:00"), berlin));
    EXPECT_TRUE(maintenance::is_active(half_past_two, at("2025-10-26T02:30:00+02:00"), berlin));
    EXPECT_FALSE(maintenance::is_active(half_past_two, at("2025-10-26T02:30:00+01:00"), berlin));
}

TEST_F(Maintenance, WeeklyActivenessMatchesZoneinfoEveryMinuteOfTheTransitionDays) {
    std::vector<std::string> queries;
    std::vector<bool> ours;
    for (const auto& [name, day] : kTransitionDays) {
        const auto zone = zone_named(name);
        for (const char* days : {"7", "1,2,3,4,5,6,7"}) {
            std::vector<std::uint32_t> weekdays;
            for (const char* p = days; *p; ++p)
                if (*p != ',') weekdays.push_back(std::uint32_t(*p - '0'));
            for (const char* start : {"01:30", "02:30", "03:30"}) {
                for (std::uint32_t duration : {30u, 90u, 10080u}) {
                    const WindowSchedule s = WeeklySchedule{weekdays, start, duration};
                    // The local day runs from about UTC-5 to UTC+2 of that date: cover it whole.
                    for (std::int64_t t = day * 86400 - 3 * 3600; t < (day + 1) * 86400 + 6 * 3600;
                         t += 60) {
                        queries.push_back(
                            fmt::format("weekly {} {} {} {} {}", name, days, start, duration, t));
                        ours.push_back(maintenance::is_active(
                            s, time::Clock::time_point(std::chrono::seconds(t)), zone));
                    }
                }
            }
        }
    }
    const auto oracle = ask_zone_oracle(queries);
    std::size_t differences = 0, active = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
        active += ours[i];
        if ((ours[i] ? "1" : "0") != oracle[i] && ++differences <= 20)
            ADD_FAILURE() << queries[i] << ": ours " << ours[i] << ", zoneinfo " << oracle[i];
    }
    EXPECT_EQ(differences, 0u);
    EXPECT_GT(active, 0u);
}

TEST_F(Maintenance, ActiveForCoversTheServerOrItsFolderExactly) {
    local_time::testing::set_local_zone(local_time::Zone());
    const auto now = at("2025-06-04T12:00:00+00:00");
    const std::string open = R"({"kind":"once","starts_at":"2025-06-04T11:00:00+00:00",)"
                             R"("ends_at":"2025-06-04T13:00:00+00:00"})";
    const std::string ended = R"({"kind":"once","starts_at":"2025-06-04T09:00:00+00:00",)"
                              R"("ends_at":"2025-06-04T12:00:00+00:00"})";
    plant("on-alpha", "2025-06-01T00:00:00+00:00", open);
    plant("on-prod", "2025-06-02T00:00:00+00:00", open, "NULL", "'Prod'");
    plant("on-prod-web", "2025-06-03T00:00:00+00:00", open, "NULL", "'Prod/web'");
    plant("prod-ended", "2025-06-03T00:00:00+00:00", ended, "NULL", "'Prod'");
    plant("on-beta-by-id", "2025-06-02T00:00:00+00:00", open, "'beta'");

    struct Case {
        const char* server;
        std::vector<std::string> windows;
    };
    const Case cases[] = {
        {"", {}},
        {"alpha", {"on-alpha"}},                 // no folder: only its own id
        {"beta", {"on-beta-by-id", "on-prod"}},  // Prod; ties by id
        {"gamma", {"on-prod-web", "on-prod"}},   // " Prod / web " normalised
        {"delta", {}},                           // Production is not Prod
        {"nobody", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ids(maintenance::active_for(db, c.server, now)), c.windows) << c.server;

    // An empty id reads nothing: not even a broken table.
    exec("ALTER TABLE maintenance_windows RENAME TO mw_elsewhere");
    EXPECT_TRUE(maintenance::active_for(db, "", now));
    EXPECT_FALSE(maintenance::active_for(db, "alpha", now));
}

TEST_F(Maintenance, TheSaveChecksInOrderAndStoresTheNormalForm) {
    const auto now = at("2025-06-04T12:00:00+00:00");
    const WindowSchedule week = WeeklySchedule{{5, 1, 5}, " 7:5 ", 60};
    auto in = [&](auto change) {
        MaintenanceWindowInput input{std::nullopt, " Patch night ", "alpha", std::nullopt, week,
                                     false};
        change(input);
        return input;
    };
    auto once = [](const char* from, const char* to) {
        return [=](MaintenanceWindowInput& i) { i.schedule = OnceSchedule{from, to}; };
    };
    auto weekly = [](std::vector<std::uint32_t> days, const char* start, std::uint32_t minutes) {
        return [=](MaintenanceWindowInput& i) {
            i.schedule = WeeklySchedule{days, start, minutes};
        };
    };
    const std::string name_rule = "the name must be a single line of 1 to 120 characters";
    const std::string either = "choose either one server or one folder";
    const std::string days_rule = "choose at least one weekday, 1 (Monday) to 7 (Sunday)";
    const std::string span_rule = "the end must come after the start, at most 31 days later";
    struct Case {
        MaintenanceWindowInput input;
        std::string error;  // "" when saved
    };
    const Case cases[] = {
        {in([](auto& i) { i.name = std::string(120, 'n'); }), ""},
        {in([](auto& i) {
             i.name = " ";
             for (int n = 0; n < 120; ++n)
                 i.name += "\xc3\xa9";
             i.name += " ";
         }),
         ""},
        {in([](auto& i) { i.name = std::string(121, 'n'); }), name_rule},
        {in([](auto& i) { i.name = " \t "; }), name_rule},
        {in([](auto& i) { i.name = "a\tb"; }), name_rule},
        {in([](auto& i) {
             i.name =
                 "a\xc2\x85"
                 "b";
         }),
         name_rule},  // U+0085
        {in([](auto& i) { i.group_path = ""; }), either},
        {in([](auto& i) { i.server_id.reset(); }), either},
        {in([](auto& i) {
             i.server_id.reset();
             i.group_path = " / / ";
         }),
         "a group is required"},
        {in([](auto& i) {
             i.server_id.reset();
             i.group_path = "Prod/\x01";
         }),
         "the group name must be a single line"},
        {in([](auto& i) {
             i.server_id.reset();
             i.group_path = std::string(513, 'p');
         }),
         "the folder path is too long"},
        {in([](auto& i) {
             i.server_id.reset();
             i.group_path = std::string(512, 'p');
         }),
         ""},
        {in([](auto& i) { i.server_id = " alpha"; }), "the server does not exist"},
        {in(once("tomorrow", "2025-06-05T00:00:00Z")), "the start and end must be dates and times"},
        {in(once("2025-06-05T00:00:00Z", "2025-06-05T00:00:00Z")), span_rule},
        {in(once("2025-06-05T00:00:00Z", "2025-07-06T00:00:00.001Z")), span_rule},
        {in(once("2025-06-05T00:00:00Z", "2025-07-06T00:00:00Z")), ""},
        {in(once("2025-06-04T10:00:00Z", "2025-06-04T12:00:00Z")), "the window has already ended"},
        {in(once("2025-06-01T10:00:00Z", "2025-06-04T12:00:01Z")), ""},
        {in(weekly({}, "22:00", 60)), days_rule},
        {in(weekly({0, 1}, "22:00", 60)), days_rule},
        {in(weekly({8}, "22:00", 60)), days_rule},
        {in(weekly({1}, "24:00", 60)), "the start time must be HH:MM"},
        {in(weekly({1}, "7:05pm", 60)), "the start time must be HH:MM"},
        {in(weekly({1}, "07:5:0", 60)), "the start time must be HH:MM"},
        {in(weekly({1}, "22:00", 0)), "the duration must be 1 minute to 7 days"},
        {in(weekly({1}, "22:00", 10081)), "the duration must be 1 minute to 7 days"},
        {in(weekly({1}, "22:00", 10080)), ""},
    };
    for (const auto& c : cases) {
        const auto before = count("SELECT COUNT(*) FROM maintenance_windows");
        auto saved = save(c.input, now);
        const std::string what = records::write(c.input);
        if (c.error.empty()) {
            EXPECT_TRUE(saved) << what << ": " << saved.error().display();
            EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_windows"), before + 1) << what;
        } else {
            EXPECT_FALSE(saved) << what;
            if (!saved) {
                EXPECT_EQ(saved.error().display(), c.error) << what;
            }
            EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_windows"), before) << what;
        }
    }

    // What is stored: the trimmed name, the normal schedule, the folder normalised, instants in
    // UTC; a second save of an id keeps created_at and the window's place.
    exec("DELETE FROM maintenance_windows");
    auto first = save(in([](auto& i) { i.id = "w1"; }), now);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->name, "Patch night");
    EXPECT_EQ(records::write(first->schedule),
              R"({"kind":"weekly","weekdays":[1,5],"start_time":"07:05","duration_minutes":60})");
    EXPECT_FALSE(first->active);
    auto folder = save(in([&](auto& i) {
                           i.server_id.reset();
                           i.group_path = " Prod / web/ ";
                           once("2025-06-04T13:00:00+02:00", "2025-06-04T15:30:00.5+02:00")(i);
                           i.pause_runbooks = true;
                       }),
                       now + 1s);
    ASSERT_TRUE(folder) << folder.error().display();
    EXPECT_EQ(folder->group_path, "Prod/web");
    EXPECT_FALSE(folder->server_id);
    EXPECT_EQ(records::write(folder->schedule),
              R"({"kind":"once","starts_at":"2025-06-04T11:00:00+00:00",)"
              R"("ends_at":"2025-06-04T13:30:00.500+00:00"})");
    EXPECT_FALSE(folder->active);  // even though it covers the present
    auto again = save(in([](auto& i) {
                          i.id = "w1";
                          i.name = "Renamed";
                      }),
                      now + 2s);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->created_at, stored(now));
    EXPECT_EQ(again->updated_at, stored(now + 2s));
    EXPECT_EQ(ids(maintenance::list(db)), (std::vector<std::string>{folder->id, "w1"}));
}

TEST_F(Maintenance, ListingSkipsWhatDoesNotReadAndPruningTakesOnlyEndedOnes) {
    const auto cutoff = at("2025-03-01T00:00:00+00:00");
    plant(
        "ended-before", "2025-01-03T00:00:00+00:00",
        R"({"kind":"once","starts_at":"2025-02-01T00:00:00+00:00","ends_at":"2025-02-28T23:59:59+00:00"})");
    plant(
        "ends-at-cutoff", "2025-01-02T00:00:00+00:00",
        R"({"ends_at":"2025-03-01T00:00:00+00:00","kind":"once","starts_at":"2025-02-01T00:00:00+00:00"})");
    plant("weekly", "2025-01-01T00:00:00+00:00",
          R"({"kind":"weekly","weekdays":[1],"start_time":"01:00","duration_minutes":60})");
    plant("unreadable-end", "2025-01-04T00:00:00+00:00",
          R"({"kind":"once","starts_at":"x","ends_at":"y"})");
    // Rows the reader refuses: another kind, a missing key, a repeated key, a wrong type.
    plant("monthly", "2025-01-05T00:00:00+00:00", R"({"kind":"monthly"})");
    plant("no-end", "2025-01-05T00:00:00+00:00",
          R"({"kind":"once","starts_at":"2025-01-01T00:00:00+00:00"})");
    plant(
        "repeated", "2025-01-05T00:00:00+00:00",
        R"({"kind":"once","starts_at":"2025-01-01T00:00:00+00:00","ends_at":"2025-01-02T00:00:00+00:00","ends_at":"2025-01-02T00:00:00+00:00"})");
    plant("days-text", "2025-01-05T00:00:00+00:00",
          R"({"kind":"weekly","weekdays":"1","start_time":"01:00","duration_minutes":60})");
    EXPECT_EQ(
        ids(maintenance::list(db)),
        (std::vector<std::string>{"unreadable-end", "ended-before", "ends-at-cutoff", "weekly"}));

    ASSERT_TRUE(maintenance::prune_ended(db, cutoff));
    EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_windows WHERE id = 'ended-before'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_windows"), 7);

    // Deleting: an unknown id is no error; a deleted server takes its windows.
    EXPECT_TRUE(maintenance::delete_window(db, "nothing"));
    exec("DELETE FROM servers WHERE id = 'alpha'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM maintenance_windows"), 0);
}

TEST_F(Maintenance, TheScheduleReaderNamesWhatIsWrong) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"start_time":"01:00","duration_minutes":5,"weekdays":[2],"kind":"weekly","x":1})",
         nullptr},
        {R"({"starts_at":"a","ends_at":"b"})", "missing field `kind`"},
        {R"({"kind":"daily"})", "unknown variant `daily`, expected `once` or `weekly`"},
        {R"({"kind":"once","kind":"once","starts_at":"a","ends_at":"b"})",
         "duplicate field `kind`"},
        {R"({"kind":"weekly","weekdays":[1],"start_time":"01:00"})",
         "missing field `duration_minutes`"},
        {R"({"kind":"weekly","weekdays":[-1],"start_time":"01:00","duration_minutes":5})",
         "invalid value: integer `-1`, expected u32"},
    };
    for (const auto& c : cases) {
        auto read = records::read<WindowSchedule>(c.text);
        if (!c.error) {
            ASSERT_TRUE(read) << c.text << ": " << read.error().display();
            EXPECT_EQ(
                records::write(*read),
                R"({"kind":"weekly","weekdays":[2],"start_time":"01:00","duration_minutes":5})");
            continue;
        }
        ASSERT_FALSE(read) << c.text;
        EXPECT_TRUE(read.error().display().starts_with(c.error)) << read.error().display();
    }
}

}  // namespace
}  // namespace klv::test
