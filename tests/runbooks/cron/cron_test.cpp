// The cron reader: which texts it takes and in which words it refuses the others; its run times
// beside an independent evaluator (croner, on node) from starts every 15 minutes across the
// daylight-saving changes of several zones; the frequency and never-runs checks; the preview's
// local times with their offsets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "runbooks/cron/cron.hpp"
#include "support/process.hpp"

namespace klv::runbook_schedules {
namespace {

using namespace std::chrono;
using nlohmann::json;

Instant at(int y, unsigned m, unsigned d, int h = 0, int mi = 0) {
    return Instant(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi));
}

std::string utc(Instant t) {
    return time::format_rfc3339(t, time::Fraction::kNone, time::Offset::kZ);
}

local_time::Zone zone_of(const char* name) {
    auto z = local_time::zone(name);
    EXPECT_TRUE(z) << name;
    return z.value_or(local_time::Zone());
}

TEST(Cron, AcceptedAndRefusedTexts) {
    const std::string p = "invalid cron expression: ";
    struct Case {
        std::string text;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"*/5 * * * *", ""},
        {"  0 9 * * 1-5\t", ""},
        {"0 9 * * mon", ""},
        {"0 9 * jan,Jul-DEC sAt", ""},
        {"0 9 * * FRI-SUN", ""},
        {"0 9 * * 0,7", ""},
        {"0 12 1 * +MON", ""},
        {"0 0 L * *", ""},
        {"0 0 LW * *", ""},
        {"0 0 15W * *", ""},
        {"0 0 1W,L * *", ""},
        {"0 0 * * 5#2", ""},
        {"0 0 * * FRI#L", ""},
        {"0 0 * * FRIL", ""},
        {"0 0 * * 5L", ""},
        {"0-59/15 1-5/2 * * *", ""},
        {"", "enter a cron expression with five fields"},
        {" \t\n", "enter a cron expression with five fields"},
        {"* * * * " + std::string(121, '*'), "enter a cron expression with five fields"},
        {"@daily", "use five fields: minute hour day-of-month month day-of-week"},
        {"0 9 * * @", "use five fields: minute hour day-of-month month day-of-week"},
        {"0 9 * *", "use five fields: minute hour day-of-month month day-of-week"},
        {"0 0 9 * * *", "use five fields: minute hour day-of-month month day-of-week"},
        {"? * * * *", p + "Pattern contains illegal characters: ?"},
        {"0 0 ? * *", p + "Pattern contains illegal characters: ?"},
        {"0 0 * FOO *", p + "Pattern contains illegal characters: FOO"},
        {"0 x * * *", p + "Pattern contains illegal characters: X"},
        {"61 * * * *", p + "Number out of bounds."},
        {"0 24 * * *", p + "Number out of bounds."},
        {"0 0 0 * *", p + "Number out of bounds."},
        {"0 0 * 13 *", p + "Number out of bounds."},
        {"0 0 * * 8", p + "Number out of bounds."},
        {"0 0 * * 1#6", p + "Number out of bounds."},
        {"0 5-2 * * *", p + "Range out of bounds."},
        {"0 0-24 * * *", p + "Range out of bounds."},
        {"0 1-2-3 * * *", p + "Invalid range syntax."},
        {"0 1- * * *", p + "Invalid range syntax."},
        {"*/0 * * * *", p + "Step cannot be zero."},
        {"*/x * * * *", p + "Pattern contains illegal characters: */X"},
        {"*/ * * * *", p + "Invalid range syntax in stepping."},
        {"*/5/5 * * * *", p + "Invalid range syntax in stepping."},
        {"0-60/5 * * * *", p + "Range is out of bounds in stepping."},
        {"10-5/5 * * * *", p + "Range is out of bounds in stepping."},
        {"5/15 * * * *", p + "Invalid stepped range syntax."},
        {"1-2-3/5 * * * *", p + "Invalid stepped range syntax."},
        {"0 0 0W * *", p + "Day for closest weekday out of bounds."},
        {"0 0 32W * *", p + "Day for closest weekday out of bounds."},
        {"0 0 1#2 * *", p + "Nth specifier # not allowed in the current field."},
        {"0 L * * *", p + "L not allowed in the current field."},
        {"0 0 * L *", p + "L not allowed in the current field."},
        {"0,,5 0 * * *", p + "Component error: 0,,5"},
        {"0 0 * * +", p + "Component error: +"},
        {"0 0 5L * *", p + "Invalid pattern: 5L"},
        {"0 0 * * 1W", p + "Pattern contains illegal characters: 1W"},
        {"0 0 1-5W * *", p + "Invalid pattern: 1-5W"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_cron(c.text);
        if (c.refusal.empty())
            EXPECT_TRUE(parsed) << parsed.error();
        else if (parsed)
            ADD_FAILURE() << "accepted";
        else
            EXPECT_EQ(parsed.error(), c.refusal);
    }
    // 128 bytes after trimming pass, 129 do not.
    std::string minutes_list = "00";
    while (minutes_list.size() < 128 - std::string_view(" 0 1 1 *").size())
        minutes_list += minutes_list.size() % 2 == 0 ? "," : "0";
    const std::string text128 = minutes_list + " 0 1 1 *";
    ASSERT_EQ(text128.size(), 128u);
    auto long_ok = parse_cron(" \t" + text128 + "\n ");
    ASSERT_TRUE(long_ok) << long_ok.error();
    EXPECT_EQ(long_ok->text, text128);
    EXPECT_EQ(parse_cron(text128 + "0").error(), "enter a cron expression with five fields");
    EXPECT_TRUE(parse_cron("0 2 * * *")->fixed_time);
    EXPECT_FALSE(parse_cron("0 2,3 * * *")->fixed_time);
    EXPECT_FALSE(parse_cron("*/5 2 * * *")->fixed_time);
}

// Run times agree with croner over each change day and the days around it, for fixed-time and
// interval jobs: croner lists every run of the three days once, and the next run after a start
// every 15 minutes is the first listed after it.
TEST(Cron, RunTimesAgreeWithCroner) {
    const std::vector<std::string> expressions = {
        "0 2 * * *",     "30 2 * * *",    "0 3 * * *",      "30 1 * * *",      "59 1 * * *",
        "15 2 * * *",    "45 2 * * *",    "0 0 * * *",      "30 23 * * *",     "0 23 * * *",
        "30 0 * * *",    "0 12 * * *",    "*/5 * * * *",    "*/15 * * * *",    "*/30 * * * *",
        "0 * * * *",     "30 * * * *",    "0 */2 * * *",    "0 1-3 * * *",     "30 2,3 * * *",
        "0,30 2 * * *",  "15 1-4 * * *",  "0 0-23/3 * * *", "*/10 2 * * *",    "5-10 2 * * *",
        "0 2 * * 0",     "0 2 * * SUN",   "0 2 * * 1-5",    "0 3 L * *",       "0 2 LW * *",
        "0 2 15W * *",   "0 2 * * SUN#L", "0 2 1 * MON",    "0 2 1 * +MON",    "*/20 0-3 * * *",
        "0 22-23 * * *", "0 2 * 3,10 *",  "0 2 */2 * *",    "0 2 * * FRI-SUN", "30 2 * * SAT#5",
    };
    struct Change {
        const char* zone;
        Instant day;  // 00:00 UTC of the change day
    };
    const Change changes[] = {
        {"Europe/Berlin", at(2025, 3, 30)},
        {"Europe/Berlin", at(2025, 10, 26)},
        {"America/New_York", at(2025, 3, 9)},
        {"America/New_York", at(2025, 11, 2)},
        {"Australia/Lord_Howe", at(2025, 4, 5)},
        {"Australia/Lord_Howe", at(2025, 10, 4)},
        {"America/Nuuk", at(2024, 3, 30)},
        {"America/Nuuk", at(2024, 10, 26)},
        {"UTC", at(2025, 3, 30)},
    };
    // More runs than any expression above has before croner's end.
    constexpr int kCount = 2000;
    std::string requests;
    for (const auto& change : changes)
        for (const auto& e : expressions)
            requests += json{{"expression", e},
                             {"zone", change.zone},
                             {"start", utc(change.day - days(1))},
                             {"stop", utc(change.day + days(4))},  // croner's end
                             {"count", kCount}}
                            .dump() +
                        "\n";
    auto oracle = test::run_process({KLV_NODE, KLV_CRON_ORACLE}, {.stdin_data = requests});
    ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
    std::vector<json> answers;
    for (std::size_t i = 0, next; i < oracle.out.size(); i = next + 1) {
        next = oracle.out.find('\n', i);
        if (next == std::string::npos) next = oracle.out.size();
        if (next > i) answers.push_back(json::parse(oracle.out.substr(i, next - i)));
    }
    ASSERT_EQ(answers.size(), std::size(changes) * expressions.size());

    std::size_t differences = 0;
    std::size_t answer = 0;
    for (const auto& change : changes) {
        const auto zone = zone_of(change.zone);
        const Instant first = change.day - days(1);
        const Instant last = change.day + days(2);
        for (const auto& e : expressions) {
            SCOPED_TRACE(e + " in " + change.zone);
            const json& expected = answers[answer++];
            ASSERT_TRUE(expected.contains("runs")) << expected.dump();
            const auto listed = expected["runs"].get<std::vector<std::string>>();
            const std::string stop = utc(change.day + days(4));
            auto parsed = parse_cron(e);
            ASSERT_TRUE(parsed) << parsed.error();
            for (Instant start = first; start < last && differences < 10; start += minutes(15)) {
                const std::string after = utc(start);
                const auto want = std::upper_bound(listed.begin(), listed.end(), after);
                auto got = next_after(*parsed, start, zone);
                ASSERT_TRUE(got);
                // Past croner's list, the run lies at or after its end.
                const bool same = want == listed.end() ? utc(*got) >= stop : utc(*got) == *want;
                if (!same) {
                    ++differences;
                    ADD_FAILURE() << "after " << after << ": " << utc(*got) << ", croner "
                                  << (want == listed.end() ? "none before " + stop : *want);
                }
            }
            // Run after run from the first start, the same list.
            Instant cursor = first;
            for (std::size_t k = 0; k < listed.size() && cursor <= last && differences < 10; ++k) {
                auto got = next_after(*parsed, cursor, zone);
                ASSERT_TRUE(got);
                if (utc(*got) != listed[k]) {
                    ++differences;
                    ADD_FAILURE() << "run " << k << ": " << utc(*got) << ", croner " << listed[k];
                }
                cursor = *got;
            }
        }
    }
    EXPECT_EQ(differences, 0u);
}

TEST(Cron, PreviewAndItsChecks) {
    const auto berlin = zone_of("Europe/Berlin");
    const Instant from = at(2025, 3, 27, 12);
    struct Case {
        const char* text;
        local_time::Zone zone;
        Instant from;
        std::vector<std::string> runs;
        std::string refusal;
    };
    const Case cases[] = {
        // The gap on 30 March moves 02:00 to 03:00; the offsets follow the zone.
        {"0 2 * * *",
         berlin,
         from,
         {"2025-03-28T02:00:00+01:00", "2025-03-29T02:00:00+01:00", "2025-03-30T03:00:00+02:00",
          "2025-03-31T02:00:00+02:00", "2025-04-01T02:00:00+02:00"},
         ""},
        {"0 9 * * 1-5",
         berlin,
         from,
         {"2025-03-28T09:00:00+01:00", "2025-03-31T09:00:00+02:00", "2025-04-01T09:00:00+02:00",
          "2025-04-02T09:00:00+02:00", "2025-04-03T09:00:00+02:00"},
         ""},
        {"30 1 * * *",
         zone_of("Australia/Lord_Howe"),
         at(2025, 4, 4),
         {"2025-04-05T01:30:00+11:00", "2025-04-06T01:30:00+11:00", "2025-04-07T01:30:00+10:30",
          "2025-04-08T01:30:00+10:30", "2025-04-09T01:30:00+10:30"},
         ""},
        {"30 23 * * *",
         zone_of("America/Nuuk"),
         at(2024, 3, 29, 12),
         {"2024-03-29T23:30:00-02:00", "2024-03-31T23:30:00-01:00", "2024-04-01T23:30:00-01:00",
          "2024-04-02T23:30:00-01:00", "2024-04-03T23:30:00-01:00"},
         ""},
        {"0 0 * * *",
         local_time::Zone(),
         at(2025, 1, 1),
         {"2025-01-02T00:00:00+00:00", "2025-01-03T00:00:00+00:00", "2025-01-04T00:00:00+00:00",
          "2025-01-05T00:00:00+00:00", "2025-01-06T00:00:00+00:00"},
         ""},
        {"*/5 * * * *", berlin, from, {}, ""},
        {"*/4 * * * *", berlin, from, {}, "schedules may run at most every 5 minutes"},
        {"0,4 * * * *", berlin, from, {}, "schedules may run at most every 5 minutes"},
        {"0 0 30 2 *", berlin, from, {}, "this cron expression never runs"},
        {"0 0 31 4,6,9,11 *", berlin, from, {}, "this cron expression never runs"},
        {"0 9 * *",
         berlin,
         from,
         {},
         "use five fields: minute hour day-of-month month day-of-week"},
        // A leap day that falls on a Monday runs, however far ahead.
        {"0 0 29 2 +MON", berlin, at(2040, 3, 1), {"2044-02-29T00:00:00+01:00"}, ""},
        {"0 0 29 2 +MON", berlin, from, {}, "this cron expression never runs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto runs = preview_runs(c.text, c.from, c.zone);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(runs);
            EXPECT_EQ(runs.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(runs) << runs.error();
        if (c.runs.empty()) {
            EXPECT_EQ(runs->size(), kPreviewRuns);
        } else {
            EXPECT_EQ(runs->front(), c.runs.front());
            if (c.runs.size() == kPreviewRuns) {
                EXPECT_EQ(*runs, c.runs);
            }
        }
    }
    // Each preview time reads the same in Python's zoneinfo: its offset is the zone's there.
    const char* zones[] = {"Europe/Berlin", "Australia/Lord_Howe", "America/Nuuk"};
    std::string request;
    for (const char* zone : zones) {
        auto runs = preview_runs("30 2 * * *", at(2025, 3, 28), zone_of(zone));
        ASSERT_TRUE(runs) << runs.error();
        for (const auto& text : *runs)
            request += std::string(zone) + " " + text + "\n";
    }
    auto zoneinfo = test::run_process(
        {"/usr/bin/python3", "-c",
         "import sys, datetime, zoneinfo\n"
         "for line in sys.stdin.read().split('\\n'):\n"
         "    if not line: continue\n"
         "    zone, text = line.split(' ')\n"
         "    seen = datetime.datetime.fromisoformat(text).astimezone(zoneinfo.ZoneInfo(zone))\n"
         "    print(zone, seen.isoformat())\n"},
        {.stdin_data = request});
    ASSERT_EQ(zoneinfo.exit_code, 0) << zoneinfo.err;
    EXPECT_EQ(zoneinfo.out, request);

    // Exactly five minutes apart passes; the first run is not compared with the start.
    EXPECT_TRUE(preview_runs("0,5 * * * *", at(2025, 1, 1, 0, 4), local_time::Zone()));
    auto after_start = preview_runs("0 0 * * *", at(2025, 1, 1, 23, 58), local_time::Zone());
    ASSERT_TRUE(after_start);
    EXPECT_EQ(after_start->front(), "2025-01-02T00:00:00+00:00");
}

}  // namespace
}  // namespace klv::runbook_schedules
