#pragma once
// Operator alerts: a rule's firing for one server, folded into the open alert when it repeats,
// grouped with the server's other alerts of the last 300 s, marked with the covering maintenance
// window. The caller holds the database lock; no transaction spans a recording's steps.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "models/record.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "store/sqlite.hpp"

namespace klv::operations::alerts {

struct OperatorAlert {
    std::string id;
    std::string rule_id;
    std::string server_id;
    std::string metric;
    double value = 0;
    double threshold = 0;
    std::string message;
    std::string fired_at;
    std::optional<std::string> acknowledged_at;
    std::uint32_t count = 1;
    std::optional<std::string> last_seen_at;
    std::optional<std::string> group_id;
    std::optional<std::string> maintenance_window_id;
    bool operator==(const OperatorAlert&) const = default;
};

// Stores one firing made by the raiser (fresh id, count 1, fired_at the evaluation time) and
// returns the alert as the table now holds it: the open alert it folded into, or the new one.
// `subject` is what the firing is about when one rule watches several things of a server (a
// certificate check, a health check): only a firing about the same subject folds into an alert.
Result<OperatorAlert> record_alert(sqlite::Connection& c, const OperatorAlert& alert,
                                   time::Clock::time_point now, std::string_view subject = {});
// The stored alerts, latest seen first, at most `limit` clamped to 1..1000.
Result<std::vector<OperatorAlert>> alerts(sqlite::Connection& c, std::int64_t limit);
// Whether the rule's latest alert for the server was seen less than its cooldown before `now`.
// An alert dated after `now` (a clock set back) does not hold the rule quiet; it is said once per
// rule and server in the log.
// With a subject, only the alerts about that subject count.
Result<bool> alert_is_in_cooldown(sqlite::Connection& c, const AlertRule& rule,
                                  std::string_view server_id, time::Clock::time_point now,
                                  std::string_view subject = {});
// Whether the rule applies to the server: enabled, and for every server or exactly this one.
bool covers(const AlertRule& rule, std::string_view server_id);
// A row of the thirteen alert columns in record order.
Result<OperatorAlert> row_alert(const sqlite::Statement& row);

}  // namespace klv::operations::alerts

template <>
struct klv::records::Schema<klv::operations::alerts::OperatorAlert> {
    using R = klv::operations::alerts::OperatorAlert;
    static constexpr std::string_view name = "OperatorAlert";
    static constexpr auto fields =
        std::tuple{field("id", &R::id, kRequired),
                   field("rule_id", &R::rule_id, kRequired),
                   field("server_id", &R::server_id, kRequired),
                   field("metric", &R::metric, kRequired),
                   field("value", &R::value, kRequired),
                   field("threshold", &R::threshold, kRequired),
                   field("message", &R::message, kRequired),
                   field("fired_at", &R::fired_at, kRequired),
                   field("acknowledged_at", &R::acknowledged_at),
                   field("count", &R::count, kRequired),
                   field("last_seen_at", &R::last_seen_at),
                   field("group_id", &R::group_id),
                   field("maintenance_window_id", &R::maintenance_window_id)};
};
