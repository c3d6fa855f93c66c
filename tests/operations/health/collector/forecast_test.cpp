// Disk forecasts: the per-sample disk use text, and the forecasts of a real database compared
// with an independent oracle for each shape of history.
#include "operations/health/collector/capacity_forecast.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "models/record.hpp"
#include "operations/alerts/alerts_world.hpp"
#include "store/upgrade_steps.hpp"
#include "support/process.hpp"

namespace klv::capacity_forecast {
namespace {

using health_collector::DiskInfo;

DiskInfo disk(std::string mount, std::uint64_t used, std::uint64_t avail, double pct = 0,
              std::string fs = "/dev/sda1") {
    return DiskInfo{.filesystem = std::move(fs),
                    .used_kb = used,
                    .avail_kb = avail,
                    .use_percent = pct,
                    .mount = std::move(mount)};
}

TEST(DiskUseJson, RoundsOrdersAndCaps) {
    EXPECT_EQ(disk_use_json({disk("/b", 1, 2), disk("/a", 2, 1), disk("/c", 1, 799)}),
              R"({"/a":66.67,"/b":33.33,"/c":0.13})");
    EXPECT_EQ(disk_use_json({disk("/", 0, 0, 50)}), R"({"/":50.0})");
    EXPECT_EQ(disk_use_json({disk("/", 0, 0, NAN)}), R"({"/":null})");
    EXPECT_EQ(disk_use_json({disk("/", 1, 1), disk("/", 1, 3)}), R"({"/":25.0})");  // later wins
    EXPECT_EQ(disk_use_json({disk("/", UINT64_MAX, 5)}), R"({"/":100.0})");         // saturated
    EXPECT_EQ(disk_use_json({disk("/\"q\"", 1, 1)}), R"({"/\"q\"":50.0})");
    EXPECT_FALSE(disk_use_json({}));
    EXPECT_FALSE(disk_use_json({disk("/", 1, 1, 0, "overlay")}));

    std::vector<DiskInfo> many{disk("/", 1, 1, 0, "overlay")};
    for (int i = 0; i < 20; ++i)
        many.push_back(disk(fmt::format("/m{:02}", i), 1, 1));
    const auto json = nlohmann::json::parse(*disk_use_json(many));
    EXPECT_EQ(json.size(), 16u);
    EXPECT_TRUE(json.contains("/m15"));
    EXPECT_FALSE(json.contains("/m16"));
    EXPECT_FALSE(json.contains("/"));
}

class DiskForecasts : public test::AlertStore {
  protected:
    // Samples at `now` minus each age (seconds), with the mounts' values from `value(age)`.
    using Values = std::function<nlohmann::json(std::int64_t age)>;
    void seed(const std::vector<std::int64_t>& ages, const Values& value) {
        for (const auto age : ages) {
            const auto t = now - std::chrono::seconds(age);
            const nlohmann::json disks = value(age);
            samples.push_back(
                {std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
                 disks});
            auto stmt = db.prepare(
                "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,"
                "swap_percent,load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services,"
                "disks_json) VALUES ('alpha',?1,0,0,0,0,0,0,0,0,?2)");
            ASSERT_TRUE(stmt);
            ASSERT_TRUE(stmt->bind(1, stored(t)));
            ASSERT_TRUE(stmt->bind(2, disks.dump()));
            ASSERT_TRUE(stmt->run());
        }
    }
    static std::vector<std::int64_t> hourly(double days) {
        std::vector<std::int64_t> ages;
        for (std::int64_t a = 0; a <= std::int64_t(days * 86400); a += 3600)
            ages.push_back(a + 60);
        return ages;
    }
    nlohmann::json oracle() {
        const nlohmann::json req = {
            {"now",
             std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()},
            {"samples", samples}};
        const auto r = test::run_process({"/usr/bin/python3", KLV_FORECAST_ORACLE},
                                         {.stdin_data = req.dump()});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return nlohmann::json::parse(r.out);
    }
    // The forecasts, checked against the oracle field by field: once as the history stands, and
    // again at the same moment, when the sums the first kept give the lines without a write.
    // The second is returned.
    std::vector<DiskForecast> checked() {
        const auto want = oracle();
        std::vector<DiskForecast> got;
        for (const bool again : {false, true}) {
            SCOPED_TRACE(again ? "the same moment again" : "as the history stands");
            const auto changes = total_changes();
            auto read = disk_forecasts(db, "alpha", now);
            EXPECT_TRUE(read) << read.error().message();
            if (!read) return {};
            if (again) {
                EXPECT_EQ(total_changes(), changes) << "the kept sums were not used";
            }
            EXPECT_EQ(read->size(), want.size());
            for (std::size_t i = 0; i < std::min(read->size(), want.size()); ++i) {
                const auto mine = nlohmann::json::parse(records::write((*read)[i]));
                for (const auto& [key, value] : want[i].items()) {
                    if (value.is_number_float() && mine[key].is_number())
                        EXPECT_NEAR(mine[key].get<double>(), value.get<double>(),
                                    1e-9 * std::max(1.0, std::abs(value.get<double>())))
                            << key;
                    else
                        EXPECT_EQ(mine[key], value) << key << " of " << want[i].dump();
                }
            }
            got = std::move(*read);
        }
        return got;
    }
    std::int64_t total_changes() { return count("SELECT total_changes()"); }
    std::int64_t epoch(time::Clock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    }

    time::Clock::time_point now = at("2026-03-10T12:00:00+00:00");
    std::vector<std::pair<std::int64_t, nlohmann::json>> samples;
};

nlohmann::json rising(std::int64_t age, double from, double per_day, double days) {
    return {{"/data", from + per_day * (days - double(age) / 86400.0)}};
}

TEST_F(DiskForecasts, NoHistoryIsAnEmptyList) {
    auto got = disk_forecasts(db, "alpha", now);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
}

TEST_F(DiskForecasts, ShapesOfHistoryAgainstTheOracle) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ages;
        Values value;
        std::string status;
        std::optional<std::string> confidence;
        bool any_confidence = false;  // the oracle alone judges it
    };
    std::vector<std::int64_t> eleven, twelve;
    for (int i = 0; i < 11; ++i)
        eleven.push_back(60 + i * 13 * 3600);  // 11 points, ~5.4 days
    for (int i = 0; i < 12; ++i)
        twelve.push_back(60 + (i == 11 ? 47 : i * 4) * 3600);
    const std::vector<Case> cases = {
        {"older than the window",
         {8 * 86400},
         [](auto) {
             return nlohmann::json{{"/", 50}};
         },
         "insufficient_data",
         {}},
        {"11 hourly points",
         eleven,
         [](auto a) { return rising(a, 50, 1, 6); },
         "insufficient_data",
         {}},
        {"12 points over 47 hours",
         twelve,
         [](auto a) { return rising(a, 50, 1, 2); },
         "insufficient_data",
         {}},
        {"flat",
         hourly(3),
         [](auto) {
             return nlohmann::json{{"/", 40.0}};
         },
         "not_growing",
         {}},
        {"falling at 95",
         hourly(3),
         [](auto a) { return rising(a, 98, -1, 3); },
         "not_growing",
         {}},
        {"0.01 a day", hourly(3), [](auto a) { return rising(a, 50, 0.01, 3); }, "not_growing", {}},
        {"latest 92, line below 90",
         hourly(3),
         [](auto a) {
             return nlohmann::json{{"/data", a < 100 ? 92.0 : 50 + (3 - a / 86400.0)}};
         },
         "forecast",
         {},
         true},
        {"latest 100",
         hourly(3),
         [](auto a) {
             return nlohmann::json{{"/data", a < 100 ? 100.0 : 60 + (3 - a / 86400.0)}};
         },
         "forecast",
         {},
         true},
        {"six days", hourly(6), [](auto a) { return rising(a, 50, 1, 6); }, "forecast", "high"},
        {"four days", hourly(4), [](auto a) { return rising(a, 50, 1, 4); }, "forecast", "medium"},
        {"2.5 days", hourly(2.5), [](auto a) { return rising(a, 50, 1, 2.5); }, "forecast", "low"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM health_history");
        samples.clear();
        seed(c.ages, c.value);
        const auto got = checked();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, c.status);
        if (!c.any_confidence) {
            EXPECT_EQ(got[0].confidence, c.confidence);
        }
    }
}

TEST_F(DiskForecasts, EdgeValuesOfTheFit) {
    seed(hourly(3), [](auto) { return nlohmann::json{{"/", 40.0}}; });
    auto flat = checked();
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0].slope_per_day, 0.0);
    EXPECT_FALSE(flat[0].r_squared);
    EXPECT_FALSE(flat[0].days_to_100);

    exec("DELETE FROM health_history");
    samples.clear();
    seed(hourly(3), [](auto a) {
        return nlohmann::json{{"/data", a < 100 ? 92.0 : 50 + (3 - a / 86400.0)}};
    });
    const auto passed = checked();
    EXPECT_EQ(passed[0].days_to_90, 0.0);
    EXPECT_GT(*passed[0].days_to_100, 0.0);
}

TEST_F(DiskForecasts, AValueThatIsNotANumberSilencesNothingElse) {
    // A null in the newest sample: that mount gets no forecast; an hour of nothing but nulls
    // is left out of the means.
    seed(hourly(6), [](std::int64_t a) {
        nlohmann::json d = rising(a, 50, 1, 6);
        d["/flaky"] =
            (a < 100 || (a > 20 * 3600 && a < 21 * 3600)) ? nlohmann::json() : nlohmann::json(30.0);
        d["/other"] = (a > 20 * 3600 && a < 21 * 3600) ? nlohmann::json() : nlohmann::json(30.0);
        return d;
    });
    const auto got = checked();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].mount, "/data");
    EXPECT_EQ(got[0].status, "forecast");
    EXPECT_EQ(got[1].mount, "/other");
    EXPECT_EQ(got[1].hours_sampled, 144u);  // one of 145 hours held only a null
}

// The hourly means kept as samples are written, beside the same means read again from the
// samples, for sets of samples that have gaps, disks that come late or go, values that are not
// numbers, and samples deleted or changed after they were kept. The forecasts from the kept
// means match the oracle's reading of every remaining sample.
TEST_F(DiskForecasts, TheKeptHourlyMeansAreTheMeansOfTheSamples) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ages;
        Values value;
        // Run after seeding; the ages it removes from the history go from `samples` too.
        std::function<void()> after;
    };
    auto every = [](std::int64_t step, double days, std::int64_t skip_from = -1,
                    std::int64_t skip_to = -1) {
        std::vector<std::int64_t> ages;
        for (std::int64_t a = 7; a <= std::int64_t(days * 86400); a += step)
            if (a < skip_from || a >= skip_to) ages.push_back(a);
        return ages;
    };
    auto two_disks = [](std::int64_t a) {
        nlohmann::json d = rising(a, 40, 1.5, 6);
        d["/var"] = 20 + double(a % 7200) / 720.0;
        return d;
    };
    const std::vector<Case> cases = {
        {"every 30 s for a day, two disks", every(30, 1), two_disks, nullptr},
        {"every 10 min for six days with a day missing", every(600, 6, 2 * 86400, 3 * 86400),
         two_disks, nullptr},
        {"a disk that appears late", every(300, 5),
         [](std::int64_t a) {
             nlohmann::json d = rising(a, 50, 1, 5);
             if (a < 2 * 86400 + 1234) d["/late"] = 10 + (2 * 86400 - double(a)) / 86400.0;
             return d;
         },
         nullptr},
        {"a disk that goes, and values that are not numbers", every(900, 4),
         [](std::int64_t a) {
             nlohmann::json d = rising(a, 30, 2, 4);
             if (a > 86400) d["/gone"] = 70.0;
             d["/odd"] = a % 3 == 0 ? nlohmann::json("full") : nlohmann::json(a % 100);
             return d;
         },
         nullptr},
        {"across the window's start, a mount whose name is escaped", every(1800, 7.5),
         [](std::int64_t a) {
             nlohmann::json d = rising(a, 20, 3, 7.5);
             d["/mnt/\"q\" \\ \u00e9"] = 50 + double(a % 5000) / 1e3;
             d["/e"] = 1e1 + double(a) * 1e-6;
             return d;
         },
         nullptr},
        {"samples of the window's middle deleted", every(600, 6), two_disks,
         [this] {
             exec(fmt::format("DELETE FROM health_history WHERE sampled_at BETWEEN '{}' AND '{}'",
                              stored(now - std::chrono::seconds(3 * 86400 + 1800)),
                              stored(now - std::chrono::seconds(3 * 86400 - 5000))));
             std::erase_if(samples, [&](const auto& s) {
                 const auto age =
                     std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
                         .count() -
                     s.first;
                 return age <= 3 * 86400 + 1800 && age >= 3 * 86400 - 5000;
             });
         }},
        {"a sample's disk use changed", every(1800, 5), two_disks,
         [this] {
             const std::int64_t age = 7 + 1800 * 40;
             const auto when = now - std::chrono::seconds(age);
             exec(fmt::format(
                 "UPDATE health_history SET disks_json = '{{\"/data\":99.5}}' WHERE sampled_at = "
                 "'{}'",
                 stored(when)));
             for (auto& s : samples)
                 if (s.first ==
                     std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch())
                         .count())
                     s.second = {{"/data", 99.5}};
         }},
    };

    // Every (hour, mount) of the samples, read again; beside it, what the table kept.
    const std::string reread =
        "SELECT hour, mount, COUNT(*), AVG(jd), AVG(percent), MIN(jd), MAX(jd) FROM ("
        " SELECT d.key AS mount, d.value AS percent, julianday(h.sampled_at) AS jd,"
        "  CAST(julianday(h.sampled_at) * 24 AS INTEGER) AS hour"
        " FROM health_history h, json_each(h.disks_json) d WHERE h.server_id = 'alpha'"
        "  AND json_type(d.value) IN ('integer','real')) GROUP BY hour, mount ORDER BY hour, mount";
    const std::string kept =
        "SELECT hour, mount, samples, hour / 24.0 + sum_day / samples, sum_percent / samples,"
        " min_day, max_day, stale FROM health_disk_hours WHERE server_id = 'alpha'"
        " AND samples > 0 ORDER BY hour, mount";
    auto rows = [&](const std::string& sql) {
        std::vector<std::vector<double>> out;
        std::vector<std::string> mounts;
        auto st = db.prepare(sql);
        EXPECT_TRUE(st);
        while (*st->step()) {
            std::vector<double> r;
            for (int i = 0; i < st->column_count(); ++i)
                r.push_back(i == 1 ? double(mounts.size()) : st->column_double(i));
            mounts.push_back(st->column_text(1));
            out.push_back(std::move(r));
        }
        return std::pair{out, mounts};
    };
    auto compare = [&](bool may_be_stale) {
        const auto [want, want_mounts] = rows(reread);
        const auto [got, got_mounts] = rows(kept);
        std::size_t g = 0, stale = 0;
        for (std::size_t w = 0; w < want.size(); ++w) {
            // Rows of an hour marked stale are never read; the rest must all be there.
            while (g < got.size() && (got[g][0] < want[w][0] ||
                                      (got[g][0] == want[w][0] && got_mounts[g] < want_mounts[w])))
                ++g;
            ASSERT_LT(g, got.size()) << "no kept row for hour " << want[w][0];
            ASSERT_EQ(got[g][0], want[w][0]);
            ASSERT_EQ(got_mounts[g], want_mounts[w]) << "hour " << want[w][0];
            if (got[g][7] != 0) {
                ++stale;
                continue;
            }
            EXPECT_EQ(got[g][2], want[w][2]) << want_mounts[w] << " at hour " << want[w][0];
            for (int col : {3, 5, 6})
                EXPECT_NEAR(got[g][col], want[w][col], 1e-9) << col << " of " << want_mounts[w];
            EXPECT_NEAR(got[g][4], want[w][4], 1e-9 * std::max(1.0, std::abs(want[w][4])));
        }
        EXPECT_EQ(stale > 0, may_be_stale) << stale << " stale rows";
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("DELETE FROM health_history; DELETE FROM health_disk_hours");
        samples.clear();
        seed(c.ages, c.value);
        if (c.after) c.after();
        compare(c.after != nullptr);
        checked();
        // A file upgraded with these samples already stored has its means built from them.
        ASSERT_TRUE(database::upgrades::disk_hours(db));
        compare(false);
        checked();
    }
}

// A forecast every few minutes as samples arrive reads the sums the one before kept: they follow
// the hours that close, the window's start moving into a new hour, and samples written late,
// deleted or changed in hours already summed, and agree with the oracle's reading of every sample
// at each step.
TEST_F(DiskForecasts, TheKeptSumsFollowTheSamplesAsTheyArrive) {
    const std::int64_t origin = epoch(now);
    const Values value = [&](std::int64_t age) {
        const double t = double(epoch(now) - age - origin);
        return nlohmann::json{{"/data", 60 + 1.5 * t / 86400.0},
                              {"/flat", 33.33},
                              {"/var", 20 + double((epoch(now) - age) % 7200) / 720.0}};
    };
    std::vector<std::int64_t> week;
    for (std::int64_t a = 7; a <= 7 * 86400 + 7200; a += 600)
        week.push_back(a);
    seed(week, value);
    checked();

    const auto at_age = [&](std::int64_t age) { return stored(now - std::chrono::seconds(age)); };
    const auto forget = [&](std::int64_t age) {
        std::erase_if(samples, [&](const auto& s) { return s.first == epoch(now) - age; });
    };
    struct Step {
        const char* name;
        std::int64_t minutes;  // how far now moves before the new sample
        std::function<void()> event;
    };
    const std::vector<Step> steps = {
        {"within the hour", 10, nullptr},
        {"into the next hour", 50, nullptr},
        {"two hours on", 120, nullptr},
        {"a late sample in a summed hour", 10,
         [&] { seed({2 * 86400 + 100}, [](auto) {
                   return nlohmann::json{{"/data", 99.0}};
               }); }},
        {"a summed hour's sample deleted", 10,
         [&] {
             const std::int64_t age = 3 * 86400 + 1207;
             exec(fmt::format("DELETE FROM health_history WHERE sampled_at = '{}'", at_age(age)));
             forget(age);
         }},
        {"a summed hour's sample changed", 10,
         [&] {
             const std::int64_t age = 86400 + 2407;
             exec(
                 fmt::format("UPDATE health_history SET disks_json = '{{\"/data\":1.5}}' "
                             "WHERE sampled_at = '{}'",
                             at_age(age)));
             for (auto& s : samples)
                 if (s.first == epoch(now) - age) s.second = {{"/data", 1.5}};
         }},
        {"a new mount", 10,
         [&] {
             seed({3}, [&](std::int64_t a) {
                 auto d = value(a);
                 d["/new"] = 5.0;
                 return d;
             });
         }},
        {"a day on", 24 * 60, nullptr},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        now += std::chrono::minutes(step.minutes);
        seed({7}, value);
        if (step.event) step.event();
        const auto got = checked();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].mount, "/data");
        EXPECT_EQ(got[0].status, "forecast");
        // Up to the hour before now, for every mount the newest sample has.
        EXPECT_EQ(
            count(fmt::format("SELECT COUNT(*) FROM health_disk_fits WHERE server_id = "
                              "'alpha' AND to_hour = CAST(julianday('{}') * 24 AS INTEGER) - 1",
                              stored(now))),
            std::int64_t(got.size()));
    }
}

TEST_F(DiskForecasts, DiskUseThatIsNotAnObjectIsStoredAndKeepsNoMeans) {
    for (const char* text : {"not json", "[1, 2]", "42", "{\"/\": 5"}) {
        SCOPED_TRACE(text);
        auto stmt = db.prepare(
            "INSERT INTO health_history (server_id,sampled_at,cpu_percent,mem_percent,"
            "swap_percent,load1,net_rx_rate,net_tx_rate,max_disk_percent,failed_services,"
            "disks_json) VALUES ('alpha',?1,0,0,0,0,0,0,0,0,?2)");
        ASSERT_TRUE(stmt->bind(1, stored(now)));
        ASSERT_TRUE(stmt->bind(2, text));
        ASSERT_TRUE(stmt->run());
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_history"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_disk_hours"), 0);
    ASSERT_TRUE(database::upgrades::disk_hours(db));
    EXPECT_EQ(count("SELECT COUNT(*) FROM health_disk_hours"), 0);
}

}  // namespace
}  // namespace klv::capacity_forecast
