// Records one alert firing into an application's database, as a health check would, while the
// application runs (SQLite's busy wait takes turns with it): for the alerting window test.
//
// usage: klv_seed_alerts <app data folder> <rule id> <server id> <metric> <value> <message>
//                        [--at <RFC 3339 time>]
//
// The firing's time is now, or the --at time. Prints the alert as the table then holds it, as
// one JSON line, or {"error": "..."}.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/random.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "operations/alerts/operator_alerts.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/database.hpp"

namespace {

int fail(const std::string& message) {
    std::printf("{\"error\": %s}\n", nlohmann::json(message).dump().c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 7 && argc != 9)
        return fail(
            "usage: klv_seed_alerts <app data folder> <rule> <server> <metric> <value> "
            "<message> [--at <time>]");
    double value = 0;
    const std::string value_text = argv[5];
    auto [end, ec] =
        std::from_chars(value_text.data(), value_text.data() + value_text.size(), value);
    if (ec != std::errc() || end != value_text.data() + value_text.size())
        return fail("the value must be a number");
    auto now = klv::time::Clock::now();
    if (argc == 9) {
        if (std::string(argv[7]) != "--at") return fail("the seventh argument must be --at");
        const auto at = klv::rfc3339::parse(argv[8]);
        if (!at) return fail("--at must be an RFC 3339 time");
        now = *at;
    }
    auto c = klv::database::open(std::filesystem::path(argv[1]));
    if (!c) return fail(c.error().display());
    if (auto busy = c->exec("PRAGMA busy_timeout = 30000"); !busy)
        return fail(busy.error().display());

    klv::operations::alerts::OperatorAlert alert;
    alert.id = klv::uuid_v4();
    alert.rule_id = argv[2];
    alert.server_id = argv[3];
    alert.metric = argv[4];
    alert.value = value;
    alert.message = argv[6];
    alert.fired_at =
        klv::time::format_rfc3339(now, klv::time::Fraction::kAuto, klv::time::Offset::kPlusZero);
    // The rule's threshold when it is stored, as a raiser takes it from the rule.
    if (auto stmt = c->prepare("SELECT threshold FROM alert_rules WHERE id = ?1");
        stmt && stmt->bind(1, alert.rule_id) && stmt->step().value_or(false))
        alert.threshold = stmt->column_double(0);
    auto stored = klv::operations::alerts::record_alert(*c, alert, now);
    if (!stored) return fail(stored.error().display());
    std::printf("%s\n", klv::records::write(*stored).c_str());
    return 0;
}
