#include "operations/alerts/alert_rules.hpp"

#include <cmath>
#include <limits>

#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"

namespace klv::operations::alerts {

namespace {

// A refusal names the input field it concerns in the error's domain, so that the command can show
// it beside that field while the message stays what the backup's restore and the log read.
constexpr std::string_view kFieldDomain = "alert_rule_field:";

Error refusal(std::string_view field, std::string_view message) {
    return Error(std::string(message), std::string(kFieldDomain) + std::string(field), 0);
}

constexpr const char* kColumns =
    "id,server_id,metric,comparison,threshold,consecutive_samples,\n"
    "    cooldown_seconds,enabled,created_at,updated_at,runbook_id,runbook_mode,\n"
    "    runbook_interval_minutes";

bool whole(double v) {
    return std::isfinite(v) && v == std::trunc(v);
}

Result<std::uint32_t> u32_column(const sqlite::Statement& row, int column, std::string_view name) {
    const std::int64_t v = row.column_int64(column);
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max())
        return fail(std::string("alert rule column out of range: ") + std::string(name));
    return std::uint32_t(v);
}

}  // namespace

std::optional<MetricClass> metric_class(std::string_view metric) {
    static constexpr std::pair<std::string_view, MetricClass> kMetrics[] = {
        {"cpu_percent", MetricClass::value},
        {"mem_percent", MetricClass::value},
        {"swap_percent", MetricClass::value},
        {"load1", MetricClass::value},
        {"max_disk_percent", MetricClass::value},
        {"failed_services", MetricClass::value},
        {"check_failed", MetricClass::failed_checks},
        {"host_unreachable", MetricClass::failed_checks},
        {"disk_full_days", MetricClass::disk_forecast},
        {"tls_certificate", MetricClass::tls_certificate},
    };
    for (const auto& [name, cls] : kMetrics)
        if (name == metric) return cls;
    return std::nullopt;
}

std::string_view default_link_mode() {
    return "suggest";
}

std::optional<Error> validate_alert_rule(const AlertRuleInput& input) {
    if (input.runbook) {
        const RunbookLink& link = *input.runbook;
        if (utf8::trim(link.runbook_id).empty() || link.runbook_id.size() > 128)
            return refusal("runbook", "choose a runbook (its id is 1 to 128 characters)");
        if (link.mode != "suggest" && link.mode != "auto")
            return refusal("runbook", "the runbook mode must be suggest or auto");
        if (link.interval_minutes < 5 || link.interval_minutes > 1440)
            return refusal("runbook",
                           "an automatic run interval must be between 5 and 1440 minutes");
    }
    if (input.cooldown_seconds < 30 || input.cooldown_seconds > 86400)
        return refusal("cooldown_seconds", "the cooldown must be between 30 seconds and 24 hours");
    const auto cls = metric_class(input.metric);
    if (!cls) return refusal("metric", "unsupported alert metric");
    const double t = input.threshold;
    switch (*cls) {
        case MetricClass::value:
            if (input.comparison != "gt" && input.comparison != "gte" && input.comparison != "lt" &&
                input.comparison != "lte")
                return refusal("comparison",
                               "the comparison must be above, at least, below or at most");
            if (!std::isfinite(t)) return refusal("threshold", "the threshold must be a number");
            if (input.consecutive_samples < 1 || input.consecutive_samples > 20)
                return refusal("consecutive_samples",
                               "the samples in a row must be between 1 and 20");
            break;
        case MetricClass::failed_checks:
            if (input.comparison != "gte")
                return refusal("comparison", "a failed-checks rule compares with at least");
            if (!whole(t) || t < 1 || t > 20)
                return refusal("threshold",
                               "a failed-checks rule needs a whole number of failed checks "
                               "between 1 and 20");
            if (input.consecutive_samples != 1)
                return refusal("consecutive_samples",
                               "a failed-checks rule counts one sample in a row");
            break;
        case MetricClass::disk_forecast:
            if (input.comparison != "within")
                return refusal("comparison",
                               "a disk forecast rule asks whether the disk fills within its days");
            if (!whole(t) || t < 1 || t > 365)
                return refusal("threshold",
                               "a disk forecast rule needs a whole number of days between 1 and "
                               "365");
            if (input.consecutive_samples != 1)
                return refusal("consecutive_samples",
                               "a disk forecast rule counts one sample in a row");
            break;
        case MetricClass::tls_certificate:
            if (input.comparison != "gte")
                return refusal("comparison", "a TLS certificate rule compares with at least");
            if (t != 30 && t != 14 && t != 7)
                return refusal("threshold",
                               "a TLS certificate rule's threshold must be 30, 14 or 7 days");
            if (input.consecutive_samples != 1)
                return refusal("consecutive_samples",
                               "a TLS certificate rule counts one sample in a row");
            break;
    }
    return std::nullopt;
}

std::optional<std::string> refused_field(const Error& error) {
    const std::string& domain = error.chain().front().domain;
    if (!domain.starts_with(kFieldDomain)) return std::nullopt;
    return domain.substr(kFieldDomain.size());
}

Result<AlertRule> row_alert_rule(const sqlite::Statement& row) {
    AlertRule r;
    r.id = row.column_text(0);
    r.server_id = row.column_optional_text(1);
    r.metric = row.column_text(2);
    r.comparison = row.column_text(3);
    r.threshold = row.column_double(4);
    r.consecutive_samples = KLV_TRY(u32_column(row, 5, "consecutive_samples"));
    r.cooldown_seconds = KLV_TRY(u32_column(row, 6, "cooldown_seconds"));
    r.enabled = row.column_int64(7) != 0;
    r.created_at = row.column_text(8);
    r.updated_at = row.column_text(9);
    if (!row.is_null(10))
        r.runbook = RunbookLink{row.column_text(10), row.column_text(11),
                                KLV_TRY(u32_column(row, 12, "runbook_interval_minutes"))};
    return r;
}

Result<AlertRule> get_alert_rule(sqlite::Connection& c, std::string_view id) {
    auto stmt =
        KLV_TRY(c.prepare(std::string("SELECT ") + kColumns + " FROM alert_rules WHERE id=?1"));
    KLV_TRY(stmt.bind(1, id));
    if (!KLV_TRY(stmt.step())) return fail("Query returned no rows");
    return row_alert_rule(stmt);
}

Result<std::vector<AlertRule>> alert_rules(sqlite::Connection& c) {
    auto stmt = KLV_TRY(c.prepare(std::string("SELECT ") + kColumns +
                                  " FROM alert_rules ORDER BY updated_at DESC"));
    std::vector<AlertRule> out;
    while (KLV_TRY(stmt.step()))
        out.push_back(KLV_TRY(row_alert_rule(stmt)));
    return out;
}

Result<AlertRule> save_alert_rule(sqlite::Connection& c, const AlertRuleInput& input,
                                  time::Clock::time_point now) {
    if (auto refused = validate_alert_rule(input)) return std::unexpected(std::move(*refused));
    const std::string id = input.id ? *input.id : uuid_v4();
    const std::string saved_at =
        time::format_rfc3339(now, time::Fraction::kAuto, time::Offset::kPlusZero);

    std::string created_at = saved_at;
    {
        auto stmt = KLV_TRY(c.prepare("SELECT created_at FROM alert_rules WHERE id=?1"));
        KLV_TRY(stmt.bind(1, id));
        if (KLV_TRY(stmt.step())) created_at = stmt.column_text(0);
    }

    auto stmt = KLV_TRY(c.prepare(
        "INSERT INTO alert_rules (\n"
        "            "
        "id,server_id,metric,comparison,threshold,consecutive_samples,cooldown_seconds,\n"
        "            "
        "enabled,created_at,updated_at,runbook_id,runbook_mode,runbook_interval_minutes\n"
        "         ) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)\n"
        "         ON CONFLICT(id) DO UPDATE SET\n"
        "            server_id=excluded.server_id, metric=excluded.metric,\n"
        "            comparison=excluded.comparison, threshold=excluded.threshold,\n"
        "            consecutive_samples=excluded.consecutive_samples,\n"
        "            cooldown_seconds=excluded.cooldown_seconds, enabled=excluded.enabled,\n"
        "            updated_at=excluded.updated_at, runbook_id=excluded.runbook_id,\n"
        "            runbook_mode=excluded.runbook_mode,\n"
        "            runbook_interval_minutes=excluded.runbook_interval_minutes"));
    KLV_TRY(stmt.bind(1, id));
    KLV_TRY(stmt.bind(2, input.server_id));
    KLV_TRY(stmt.bind(3, input.metric));
    KLV_TRY(stmt.bind(4, input.comparison));
    KLV_TRY(stmt.bind(5, input.threshold));
    KLV_TRY(stmt.bind(6, std::int64_t(input.consecutive_samples)));
    KLV_TRY(stmt.bind(7, std::int64_t(input.cooldown_seconds)));
    KLV_TRY(stmt.bind(8, input.enabled ? 1 : 0));
    KLV_TRY(stmt.bind(9, created_at));
    KLV_TRY(stmt.bind(10, saved_at));
    if (input.runbook) {
        KLV_TRY(stmt.bind(11, utf8::trim(input.runbook->runbook_id)));
        KLV_TRY(stmt.bind(12, input.runbook->mode));
        KLV_TRY(stmt.bind(13, std::int64_t(input.runbook->interval_minutes)));
    } else {
        KLV_TRY(stmt.bind(11, std::nullopt));
        KLV_TRY(stmt.bind(12, default_link_mode()));
        KLV_TRY(stmt.bind(13, 60));
    }
    KLV_TRY(stmt.run());
    return get_alert_rule(c, id);
}

}  // namespace klv::operations::alerts
