// Alert rules on a real database file: every check with its bounds and order, the upsert, the
// JSON forms of the page and of the backup.

#include "operations/alerts/alert_rules.hpp"

#include <cmath>
#include <limits>

#include "operations/alerts/alerts_world.hpp"

namespace klv::test {
namespace {

using namespace std::chrono_literals;
using operations::alerts::AlertRule;
using operations::alerts::AlertRuleInput;
using operations::alerts::RunbookLink;

AlertRuleInput value_rule() {
    return {std::nullopt, std::nullopt, "cpu_percent", "gt", 85.5, 3, 300, true, std::nullopt};
}

class AlertRules : public AlertStore {};

TEST_F(AlertRules, EveryCheckWithItsBoundsItsOrderAndItsField) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto with = [](auto change) {
        AlertRuleInput in = value_rule();
        change(in);
        return in;
    };
    auto cls = [](const char* metric, const char* comparison, double threshold,
                  std::uint32_t samples) {
        AlertRuleInput in = value_rule();
        in.metric = metric;
        in.comparison = comparison;
        in.threshold = threshold;
        in.consecutive_samples = samples;
        return in;
    };
    auto link = [](std::string id, std::string mode, std::uint32_t minutes) {
        return [=](AlertRuleInput& in) { in.runbook = RunbookLink{id, mode, minutes}; };
    };
    const std::string interval = "an automatic run interval must be between 5 and 1440 minutes";
    const std::string cooldown = "the cooldown must be between 30 seconds and 24 hours";
    struct Case {
        AlertRuleInput input;
        std::string field;  // "" when accepted
        std::string message;
    };
    const Case cases[] = {
        // The link first, whatever else is wrong.
        {with([&](auto& in) {
             link(" ", "suggest", 60)(in);
             in.cooldown_seconds = 1;
         }),
         "runbook", "choose a runbook (its id is 1 to 128 characters)"},
        {with(link(std::string(129, 'r'), "suggest", 60)), "runbook",
         "choose a runbook (its id is 1 to 128 characters)"},
        {with(link(std::string(128, 'r'), "suggest", 60)), "", ""},
        {with(link("rb", "Auto", 60)), "runbook", "the runbook mode must be suggest or auto"},
        {with(link("rb", "suggest", 1)), "runbook", interval},
        {with(link("rb", "auto", 4)), "runbook", interval},
        {with(link("rb", "auto", 1441)), "runbook", interval},
        {with(link("rb", "auto", 5)), "", ""},
        {with(link("rb", "suggest", 1440)), "", ""},
        // The cooldown before the metric.
        {with([](auto& in) {
             in.cooldown_seconds = 29;
             in.metric = "nope";
         }),
         "cooldown_seconds", cooldown},
        {with([](auto& in) { in.cooldown_seconds = 86401; }), "cooldown_seconds", cooldown},
        {with([](auto& in) { in.cooldown_seconds = 30; }), "", ""},
        {with([](auto& in) { in.cooldown_seconds = 86400; }), "", ""},
        {with([](auto& in) { in.metric = "host_recovered"; }), "metric",
         "unsupported alert metric"},
        {with([](auto& in) { in.metric = "CPU_PERCENT"; }), "metric", "unsupported alert metric"},
        // Value rules: comparison, threshold, samples.
        {cls("load1", "within", nan, 0), "comparison",
         "the comparison must be above, at least, below or at most"},
        {cls("mem_percent", "lte", nan, 0), "threshold", "the threshold must be a number"},
        {cls("mem_percent", "lt", inf, 1), "threshold", "the threshold must be a number"},
        {cls("swap_percent", "gte", -5, 0), "consecutive_samples",
         "the samples in a row must be between 1 and 20"},
        {cls("max_disk_percent", "gt", 90, 21), "consecutive_samples",
         "the samples in a row must be between 1 and 20"},
        {cls("failed_services", "gt", 0, 20), "", ""},
        {cls("cpu_percent", "gt", 90, 1), "", ""},
        // Failed checks.
        {cls("check_failed", "gt", 2.5, 3), "comparison",
         "a failed-checks rule compares with at least"},
        {cls("host_unreachable", "gte", 2.5, 3), "threshold",
         "a failed-checks rule needs a whole number of failed checks between 1 and 20"},
        {cls("check_failed", "gte", 21, 1), "threshold",
         "a failed-checks rule needs a whole number of failed checks between 1 and 20"},
        {cls("check_failed", "gte", 0, 1), "threshold",
         "a failed-checks rule needs a whole number of failed checks between 1 and 20"},
        {cls("check_failed", "gte", 20, 2), "consecutive_samples",
         "a failed-checks rule counts one sample in a row"},
        {cls("check_failed", "gte", 20, 1), "", ""},
        {cls("host_unreachable", "gte", 1, 1), "", ""},
        // Disk forecasts.
        {cls("disk_full_days", "gte", 0.5, 3), "comparison",
         "a disk forecast rule asks whether the disk fills within its days"},
        {cls("disk_full_days", "within", 366, 3), "threshold",
         "a disk forecast rule needs a whole number of days between 1 and 365"},
        {cls("disk_full_days", "within", 7.5, 1), "threshold",
         "a disk forecast rule needs a whole number of days between 1 and 365"},
        {cls("disk_full_days", "within", 365, 2), "consecutive_samples",
         "a disk forecast rule counts one sample in a row"},
        {cls("disk_full_days", "within", 1, 1), "", ""},
        // TLS certificates.
        {cls("tls_certificate", "gt", 21, 2), "comparison",
         "a TLS certificate rule compares with at least"},
        {cls("tls_certificate", "gte", 21, 2), "threshold",
         "a TLS certificate rule's threshold must be 30, 14 or 7 days"},
        {cls("tls_certificate", "gte", 14.5, 1), "threshold",
         "a TLS certificate rule's threshold must be 30, 14 or 7 days"},
        {cls("tls_certificate", "gte", 14, 2), "consecutive_samples",
         "a TLS certificate rule counts one sample in a row"},
        {cls("tls_certificate", "gte", 30, 1), "", ""},
        {cls("tls_certificate", "gte", 7, 1), "", ""},
    };
    for (const auto& c : cases) {
        const auto before = count("SELECT COUNT(*) FROM alert_rules");
        auto saved = operations::alerts::save_alert_rule(db, c.input);
        const std::string what = records::write(c.input);
        if (c.field.empty()) {
            EXPECT_TRUE(saved) << what << ": " << saved.error().display();
            EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), before + 1) << what;
            continue;
        }
        ASSERT_FALSE(saved) << what;
        EXPECT_EQ(saved.error().display(), c.message) << what;
        EXPECT_EQ(operations::alerts::refused_field(saved.error()), c.field) << what;
        EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), before) << what;
    }
}

TEST_F(AlertRules, TheUpsertKeepsCreatedAtAndStoresTheLinkTrimmed) {
    const auto t0 = at("2025-06-01T10:00:00+00:00");
    auto first = operations::alerts::save_alert_rule(db, value_rule(), t0);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->id.size(), 36u);
    EXPECT_EQ(first->created_at, "2025-06-01T10:00:00+00:00");
    EXPECT_EQ(first->updated_at, first->created_at);

    AlertRuleInput again = value_rule();
    again.id = first->id;
    again.enabled = false;
    again.server_id = "alpha";
    again.runbook = RunbookLink{"  rb-1 ", "suggest", 60};
    auto second = operations::alerts::save_alert_rule(db, again, t0 + 1500ms);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->created_at, "2025-06-01T10:00:00+00:00");
    EXPECT_EQ(second->updated_at, "2025-06-01T10:00:01.500+00:00");
    EXPECT_EQ(second->server_id, "alpha");
    EXPECT_FALSE(second->enabled);
    EXPECT_EQ(second->runbook, (RunbookLink{"rb-1", "suggest", 60}));

    // Saving without the link removes it; an id that is not stored is inserted under that id,
    // even an empty one.
    again.runbook.reset();
    ASSERT_TRUE(operations::alerts::save_alert_rule(db, again, t0 + 2s));
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules WHERE runbook_id IS NULL AND "
                    "runbook_mode = 'suggest' AND runbook_interval_minutes = 60"),
              1);
    for (const char* id : {"chosen-id", ""}) {
        AlertRuleInput named = value_rule();
        named.id = id;
        auto saved = operations::alerts::save_alert_rule(db, named, t0 + 3s);
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(saved->id, id);
        EXPECT_EQ(saved->created_at, saved->updated_at);
    }

    // The list is newest saved first; a server that does not exist fails on the foreign key.
    auto list = operations::alerts::alert_rules(db);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ(list->back().id, first->id);
    AlertRuleInput orphan = value_rule();
    orphan.server_id = "nobody";
    auto refused = operations::alerts::save_alert_rule(db, orphan, t0);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(operations::alerts::refused_field(refused.error()));
    EXPECT_FALSE(operations::alerts::get_alert_rule(db, "missing"));

    // A deleted server takes its rules along.
    exec("DELETE FROM servers WHERE id = 'alpha'");
    EXPECT_EQ(count("SELECT COUNT(*) FROM alert_rules"), 2);
}

TEST_F(AlertRules, TheJsonFormsOfThePageAndOfTheBackup) {
    AlertRule rule{"r1",
                   "alpha",
                   "tls_certificate",
                   "gte",
                   30.0,
                   1,
                   3600,
                   true,
                   "2025-06-01T10:00:00+00:00",
                   "2025-06-02T10:00:00.250+00:00",
                   RunbookLink{"rb", "suggest", 60}};
    EXPECT_EQ(records::write(rule),
              R"({"id":"r1","server_id":"alpha","metric":"tls_certificate","comparison":"gte",)"
              R"("threshold":30.0,"consecutive_samples":1,"cooldown_seconds":3600,"enabled":true,)"
              R"("created_at":"2025-06-01T10:00:00+00:00",)"
              R"("updated_at":"2025-06-02T10:00:00.250+00:00",)"
              R"("runbook":{"runbook_id":"rb","mode":"suggest","interval_minutes":60}})");
    rule.threshold = 85.5;
    rule.server_id.reset();
    rule.runbook.reset();
    const std::string text = records::write(rule);
    EXPECT_NE(text.find(R"("threshold":85.5,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("server_id":null,)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("runbook":null})")) << text;
    EXPECT_EQ(records::read<AlertRule>(text), rule);

    // The backup reads keys in any order, a link without mode and interval as suggest and 60,
    // and refuses a missing required key or a repeated one.
    auto linked = records::read<AlertRule>(
        R"({"runbook":{"runbook_id":"x"},"updated_at":"u","created_at":"c","enabled":false,)"
        R"("cooldown_seconds":60,"consecutive_samples":2,"threshold":1,"comparison":"gt",)"
        R"("metric":"load1","id":"r2","extra":[1]})");
    ASSERT_TRUE(linked) << linked.error().display();
    EXPECT_EQ(linked->runbook, (RunbookLink{"x", "suggest", 60}));
    EXPECT_FALSE(linked->server_id);
    auto missing = records::read<AlertRule>(
        R"({"id":"r","metric":"load1","comparison":"gt","threshold":1,"consecutive_samples":1,)"
        R"("cooldown_seconds":60,"enabled":true,"created_at":"c"})");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().display().starts_with("missing field `updated_at`"))
        << missing.error().display();
    auto repeated = records::read<AlertRule>(
        R"({"id":"r","id":"s","metric":"load1","comparison":"gt","threshold":1,)"
        R"("consecutive_samples":1,"cooldown_seconds":60,"enabled":true,"created_at":"c",)"
        R"("updated_at":"u"})");
    ASSERT_FALSE(repeated);
    EXPECT_TRUE(repeated.error().display().starts_with("duplicate field `id`"))
        << repeated.error().display();

    // The page's input: unknown keys ignored, integers beyond u32 refused.
    auto input = records::read<AlertRuleInput>(
        R"({"metric":"load1","comparison":"gt","threshold":2,"consecutive_samples":1,)"
        R"("cooldown_seconds":60,"enabled":true,"colour":"red"})");
    ASSERT_TRUE(input) << input.error().display();
    EXPECT_EQ(input->threshold, 2.0);
    EXPECT_FALSE(records::read<AlertRuleInput>(
        R"({"metric":"load1","comparison":"gt","threshold":2,"consecutive_samples":1,)"
        R"("cooldown_seconds":4294967296,"enabled":true})"));
}

TEST_F(AlertRules, TheRowMappingReadsWhatTheTableHolds) {
    exec(
        "INSERT INTO alert_rules (id, server_id, metric, comparison, threshold, "
        "consecutive_samples, cooldown_seconds, enabled, created_at, updated_at, runbook_id, "
        "runbook_mode, runbook_interval_minutes) VALUES "
        "('a', NULL, 'load1', 'gt', 4, 2, 60, 7, 'c', '2', NULL, 'auto', 30), "
        "('b', 'beta', 'load1', 'lt', 0.25, 1, 90, 0, 'c', '1', 'rb', 'auto', 30)");
    auto rules = operations::alerts::alert_rules(db);
    ASSERT_TRUE(rules) << rules.error().display();
    ASSERT_EQ(rules->size(), 2u);
    EXPECT_EQ((*rules)[0], (AlertRule{"a", std::nullopt, "load1", "gt", 4, 2, 60, true, "c", "2",
                                      std::nullopt}));
    EXPECT_EQ((*rules)[1], (AlertRule{"b", "beta", "load1", "lt", 0.25, 1, 90, false, "c", "1",
                                      RunbookLink{"rb", "auto", 30}}));
    // One row that does not map fails the list.
    exec("UPDATE alert_rules SET cooldown_seconds = -1 WHERE id = 'b'");
    EXPECT_FALSE(operations::alerts::alert_rules(db));
}

}  // namespace
}  // namespace klv::test
