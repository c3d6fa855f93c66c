// An alert in words: each metric, each comparison, the plurals, and the server's name from a real
// database file (its id when the name is blank or the server is gone).

#include "operations/alerts/alert_words.hpp"

#include <gtest/gtest.h>

#include "operations/alerts/alerts_world.hpp"

namespace klv::test {
namespace {

using alert_words::Firing;

TEST(AlertWords, EveryMetricInWords) {
    struct Case {
        Firing firing;
        std::string_view says;
    };
    const Case cases[] = {
        {{.metric = "cpu_percent",
          .comparison = "gt",
          .threshold = 80,
          .value = 99.62,
          .server = "web-1"},
         "CPU above 80 % (now 99.6 %) on web-1"},
        {{.metric = "mem_percent",
          .comparison = "gte",
          .threshold = 90.5,
          .value = 90.04,
          .server = "web-1"},
         "Memory at or above 90.5 % (now 90 %) on web-1"},
        {{.metric = "swap_percent",
          .comparison = "lte",
          .threshold = 5,
          .value = 0.04,
          .server = "db"},
         "Swap at or below 5 % (now 0 %) on db"},
        {{.metric = "load1", .comparison = "lt", .threshold = 0.5, .value = 0.25, .server = "db"},
         "Load (1 min) below 0.5 (now 0.3) on db"},
        {{.metric = "max_disk_percent",
          .comparison = "gt",
          .threshold = 90,
          .value = 93.25,
          .server = "db"},
         "Fullest disk above 90 % (now 93.3 %) on db"},
        {{.metric = "failed_services",
          .comparison = "gte",
          .threshold = 1,
          .value = 2,
          .server = "db"},
         "Failed services at or above 1 (now 2) on db"},
        {{.metric = "disk_full_days",
          .comparison = "within",
          .threshold = 14,
          .value = 13.24,
          .server = "db",
          .subject = "/var",
          .confidence = "low"},
         "Disk /var full in about 13.2 days (low confidence; rule: within 14 days) on db"},
        {{.metric = "host_unreachable",
          .threshold = 1,
          .value = 1,
          .server = "db",
          .detail = "  Connection refused\n"},
         "Unreachable after 1 failed check in a row on db: Connection refused"},
        {{.metric = "host_recovered",
          .threshold = 1,
          .value = 61,
          .server = "db",
          .failed_checks = 1},
         "Reachable again on db after 1 min and 1 failed check"},
        {{.metric = "host_recovered",
          .threshold = 1,
          .value = 45,
          .server = "db",
          .failed_checks = 2},
         "Reachable again on db after 45 s and 2 failed checks"},
        {{.metric = "check_failed",
          .threshold = 1,
          .value = 1,
          .server = "db",
          .subject = "api",
          .detail = "HTTP 502"},
         "Check \"api\" failed 1 time in a row on db: HTTP 502"},
        {{.metric = "check_failed", .threshold = 1, .value = 3, .server = "db", .subject = "api"},
         "Check \"api\" failed 3 times in a row on db"},
        {{.metric = "tls_certificate",
          .threshold = 30,
          .value = 0,
          .server = "db",
          .subject = "db.example:443",
          .detail = "expired on 2026-01-30"},
         "TLS certificate of db.example:443 on db: expired on 2026-01-30"},
        {{.metric = "some_metric", .comparison = "gt", .threshold = 1, .value = 2, .server = "db"},
         "some_metric above 1 (now 2) on db"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alert_words::say(c.firing), c.says) << c.firing.metric;
}

TEST(AlertWords, CountsTakeTheFormOfTheirNumber) {
    EXPECT_EQ(alert_words::count(0, "failed check"), "0 failed checks");
    EXPECT_EQ(alert_words::count(1, "failed check"), "1 failed check");
    EXPECT_EQ(alert_words::count(2, "entry", "entries"), "2 entries");
    EXPECT_EQ(alert_words::count(1, "entry", "entries"), "1 entry");
}

// Alerts stored in the old codes read as new ones do, from their stored fields; a text in words
// already, or one that only looks like an old form of another metric, stays as it is.
TEST(AlertWords, OldCodedMessagesAreSaidAgainInWords) {
    struct Case {
        std::string_view metric;
        double value;
        double threshold;
        std::string_view stored;
        std::optional<std::string_view> says;
    };
    const Case cases[] = {
        {"cpu_percent", 99.62, 80, "cpu_percent gt 80 (current 99.62)",
         "CPU above 80 % (now 99.6 %) on web-1"},
        {"max_disk_percent", 91, 90, "max_disk_percent gte 90 (current 91.00)",
         "Fullest disk at or above 90 % (now 91 %) on web-1"},
        {"load1", 0.2, 0.5, "load1 lt 0.5 (current 0.20)",
         "Load (1 min) below 0.5 (now 0.2) on web-1"},
        {"disk_full_days", 6.25, 14,
         "/var forecast full in about 6.2 days (high confidence, rule: within 14 days)",
         "Disk /var full in about 6.2 days (high confidence; rule: within 14 days) on web-1"},
        {"host_unreachable", 3, 3, "host unreachable for 3 checks in a row: Connection refused",
         "Unreachable after 3 failed checks in a row on web-1: Connection refused"},
        {"host_unreachable", 1, 1, "host unreachable for 1 checks in a row",
         "Unreachable after 1 failed check in a row on web-1"},
        {"host_recovered", 330, 1, "host reachable again, 5 min after it was reported unreachable",
         "Reachable again on web-1 after 5 min"},
        {"check_failed", 2, 2, "check \"api <port>\" failed 2 times in a row: timed out",
         "Check \"api <port>\" failed 2 times in a row on web-1: timed out"},
        {"tls_certificate", 1, 7,
         "TLS certificate of example.org:443 expires in 1 days, on 2027-01-02",
         "TLS certificate of example.org:443 on web-1: expires in 1 day, on 2027-01-02"},
        {"tls_certificate", -3, 7, "TLS certificate of example.org:443 is not valid: expired",
         "TLS certificate of example.org:443 on web-1: expired"},
        // In words already, from this build: unchanged.
        {"cpu_percent", 99.62, 80, "CPU above 80 % (now 99.6 %) on web-1", std::nullopt},
        {"host_unreachable", 3, 3, "Unreachable after 3 failed checks in a row on web-1",
         std::nullopt},
        {"tls_certificate", 3, 7,
         "TLS certificate of example.org:443 on web-1: expires in 3 days, on 2027-01-02",
         std::nullopt},
        {"tls_certificate", -3, 7, "TLS certificate of example.org:443 on web-1: is not valid: x",
         std::nullopt},
        {"check_failed", 2, 2, "Check \"api\" failed 2 times in a row on web-1: timed out",
         std::nullopt},
        // The old form of another metric is no reading of this one.
        {"mem_percent", 95, 90, "cpu_percent gt 90 (current 95.00)", std::nullopt},
        {"check_failed", 2, 2, "host unreachable for 2 checks in a row", std::nullopt},
        {"unknown_metric", 1, 1, "unknown_metric gt 1 (current 1.00)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const auto said =
            alert_words::said_again(c.metric, c.value, c.threshold, c.stored, "web-1");
        EXPECT_EQ(said, c.says ? std::optional<std::string>(*c.says) : std::nullopt);
    }
    // A long text is no old form, and is never run through the matcher.
    const std::string long_reason =
        "host unreachable for 3 checks in a row: " + std::string(5000, 'x');
    EXPECT_EQ(alert_words::said_again("host_unreachable", 3, 3, long_reason, "web-1"),
              std::nullopt);
}

class AlertWordsStore : public AlertStore {};

TEST_F(AlertWordsStore, TheServerIsNamedByItsNameOrElseItsId) {
    exec("UPDATE servers SET name='  web-1 ' WHERE id='alpha'");
    exec("UPDATE servers SET name='   ' WHERE id='beta'");
    for (const auto& [id, name] :
         {std::pair{"alpha", "web-1"}, std::pair{"beta", "beta"}, std::pair{"gone", "gone"}}) {
        auto said = alert_words::server_name(db, id);
        ASSERT_TRUE(said) << said.error().display();
        EXPECT_EQ(*said, name);
    }
}

}  // namespace
}  // namespace klv::test
