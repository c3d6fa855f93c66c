#pragma once
// Alert rules: a metric compared with a threshold over consecutive samples, a quiet time after a
// firing, one server or all, and an optional linked runbook; one row per rule in `alert_rules`.
// The caller holds the database lock.
//
// Module klv_alerts (src/operations/alerts/): the alert store on the caller's locked connection:
// alert rules (`operations::alerts::AlertRule`, `RunbookLink`, `AlertRuleInput`,
// `validate_alert_rule` and `save_alert_rule`, whose refusals name their field through
// `refused_field`, `get_alert_rule`, `alert_rules`, `row_alert_rule`), operator alerts
// (`OperatorAlert`, `record_alert` with folding (only a firing about the same subject, the
// `operator_alerts.subject` of a certificate or health check, folds into an alert), grouping within
// 300 s and the covering window, `alerts`, `alert_is_in_cooldown`, which passes over alerts dated
// after now with one WARN per rule and server and counts only the subject's alerts when given one,
// `covers`), an alert in words
// (`alert_words.hpp`), where each alert went (`deliveries.hpp`), maintenance windows
// (`maintenance::` records with the tagged `WindowSchedule`, `list`, `is_active` with weekly slots
// read in the local zone, `active_for`, `delete_window`, `prune_ended`, `save`),
// `alert_runbooks::unattended_refusal` over `UnattendedView`, and health samples
// (`health_samples.hpp`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "store/sqlite.hpp"

namespace klv::operations::alerts {

struct RunbookLink {
    std::string runbook_id;
    std::string mode = "suggest";
    std::uint32_t interval_minutes = 60;
    bool operator==(const RunbookLink&) const = default;
};

struct AlertRule {
    std::string id;
    std::optional<std::string> server_id;
    std::string metric;
    std::string comparison;
    double threshold = 0;
    std::uint32_t consecutive_samples = 0;
    std::uint32_t cooldown_seconds = 0;
    bool enabled = false;
    std::string created_at;
    std::string updated_at;
    std::optional<RunbookLink> runbook;
    bool operator==(const AlertRule&) const = default;
};

struct AlertRuleInput {
    std::optional<std::string> id;
    std::optional<std::string> server_id;
    std::string metric;
    std::string comparison;
    double threshold = 0;
    std::uint32_t consecutive_samples = 0;
    std::uint32_t cooldown_seconds = 0;
    bool enabled = false;
    std::optional<RunbookLink> runbook;
    bool operator==(const AlertRuleInput&) const = default;
};

enum class MetricClass { value, failed_checks, disk_forecast, tls_certificate };
// The class that decides a metric's checks; nothing for a name no rule may watch.
std::optional<MetricClass> metric_class(std::string_view metric);

std::string_view default_link_mode();

// The first refusal of the input's checks, or nothing. The error's message is the refusal's text;
// refused_field names the input field it concerns.
std::optional<Error> validate_alert_rule(const AlertRuleInput& input);
// The field a refusal of validate_alert_rule (or save_alert_rule) concerns: "runbook",
// "cooldown_seconds", "metric", "comparison", "threshold" or "consecutive_samples"; nothing for
// any other error (a database failure).
std::optional<std::string> refused_field(const Error& error);

// Validates, inserts or updates (keeping created_at), and returns the rule as stored. `now` is
// the save time.
Result<AlertRule> save_alert_rule(sqlite::Connection& c, const AlertRuleInput& input,
                                  time::Clock::time_point now = time::Clock::now());
Result<AlertRule> get_alert_rule(sqlite::Connection& c, std::string_view id);
// Every rule, most recently saved first, disabled ones included.
Result<std::vector<AlertRule>> alert_rules(sqlite::Connection& c);
// A row of the thirteen columns of the rule column list.
Result<AlertRule> row_alert_rule(const sqlite::Statement& row);

}  // namespace klv::operations::alerts

template <>
struct klv::records::Schema<klv::operations::alerts::RunbookLink> {
    using R = klv::operations::alerts::RunbookLink;
    static constexpr std::string_view name = "RunbookLink";
    static constexpr auto fields =
        std::tuple{field("runbook_id", &R::runbook_id, kRequired), field("mode", &R::mode),
                   field("interval_minutes", &R::interval_minutes)};
};

template <>
struct klv::records::Schema<klv::operations::alerts::AlertRule> {
    using R = klv::operations::alerts::AlertRule;
    static constexpr std::string_view name = "AlertRule";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired),
                   field("server_id", &R::server_id),
                   field("metric", &R::metric, kRequired),
                   field("comparison", &R::comparison, kRequired),
                   field("threshold", &R::threshold, kRequired | kFloat),
                   field("consecutive_samples", &R::consecutive_samples, kRequired),
                   field("cooldown_seconds", &R::cooldown_seconds, kRequired),
                   field("enabled", &R::enabled, kRequired),
                   field("created_at", &R::created_at, kRequired),
                   field("updated_at", &R::updated_at, kRequired),
                   field("runbook", &R::runbook)};
};

template <>
struct klv::records::Schema<klv::operations::alerts::AlertRuleInput> {
    using R = klv::operations::alerts::AlertRuleInput;
    static constexpr std::string_view name = "AlertRuleInput";
    static constexpr auto fields =
        std::tuple{field("id", &R::id),
                   field("server_id", &R::server_id),
                   field("metric", &R::metric, kRequired),
                   field("comparison", &R::comparison, kRequired),
                   field("threshold", &R::threshold, kRequired | kFloat),
                   field("consecutive_samples", &R::consecutive_samples, kRequired),
                   field("cooldown_seconds", &R::cooldown_seconds, kRequired),
                   field("enabled", &R::enabled, kRequired),
                   field("runbook", &R::runbook)};
};
