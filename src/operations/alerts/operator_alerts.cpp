#include "operations/alerts/operator_alerts.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "operations/alerts/alert_words.hpp"
#include "operations/alerts/maintenance.hpp"
#include "policy/catalog/rfc3339.hpp"

namespace klv::operations::alerts {

namespace {

constexpr const char* kColumns =
    "id,rule_id,server_id,metric,value,threshold,message,fired_at,\n"
    "    acknowledged_at,count,last_seen_at,group_id,maintenance_window_id";

constexpr std::int64_t kGroupSeconds = 300;

std::int64_t whole_seconds(time::Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();  // toward zero
}

// Said once per rule and server while the process runs.
void warn_future_once(const std::string& rule_id, std::string_view server_id,
                      const std::string& stored, time::Clock::time_point now) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, std::string>> said;
    {
        std::lock_guard lock(mutex);
        if (!said.emplace(rule_id, std::string(server_id)).second) return;
    }
    startup_report::warn(fmt::format(
        "alerts: an alert of rule {} for server {} is dated after now ({} > {}); it does not "
        "hold the rule quiet",
        rule_id, server_id, stored,
        time::format_rfc3339(now, time::Fraction::kAuto, time::Offset::kPlusZero)));
}

}  // namespace

Result<OperatorAlert> row_alert(const sqlite::Statement& row) {
    OperatorAlert a;
    a.id = row.column_text(0);
    a.rule_id = row.column_text(1);
    a.server_id = row.column_text(2);
    a.metric = row.column_text(3);
    a.value = row.column_double(4);
    a.threshold = row.column_double(5);
    a.message = row.column_text(6);
    a.fired_at = row.column_text(7);
    a.acknowledged_at = row.column_optional_text(8);
    const std::int64_t count = row.column_int64(9);
    if (count < 0 || count > std::numeric_limits<std::uint32_t>::max())
        return fail("operator alert count out of range");
    a.count = std::uint32_t(count);
    a.last_seen_at = row.column_optional_text(10);
    a.group_id = row.column_optional_text(11);
    a.maintenance_window_id = row.column_optional_text(12);
    return a;
}

Result<OperatorAlert> record_alert(sqlite::Connection& c, const OperatorAlert& alert,
                                   time::Clock::time_point now, std::string_view subject) {
    OperatorAlert fresh = alert;
    {
        const auto windows = KLV_TRY(maintenance::active_for(c, alert.server_id, now));
        fresh.maintenance_window_id =
            windows.empty() ? std::nullopt : std::optional<std::string>(windows.front().id);
    }

    std::optional<OperatorAlert> latest;
    {
        auto stmt = KLV_TRY(
            c.prepare(std::string("SELECT ") + kColumns +
                      " FROM operator_alerts WHERE rule_id=?1 AND server_id=?2\n"
                      "                 AND COALESCE(subject, '')=?3\n"
                      "                 ORDER BY COALESCE(last_seen_at, fired_at) DESC LIMIT 1"));
        KLV_TRY(stmt.bind(1, alert.rule_id));
        KLV_TRY(stmt.bind(2, alert.server_id));
        KLV_TRY(stmt.bind(3, std::string(subject)));
        if (KLV_TRY(stmt.step())) latest = KLV_TRY(row_alert(stmt));
    }

    if (latest && !latest->acknowledged_at && latest->metric == fresh.metric) {
        auto stmt = KLV_TRY(c.prepare(
            "UPDATE operator_alerts SET count=count+1, last_seen_at=?2, value=?3, message=?4,\n"
            "                maintenance_window_id=?5\n"
            "             WHERE id=?1"));
        KLV_TRY(stmt.bind(1, latest->id));
        KLV_TRY(stmt.bind(2, fresh.fired_at));
        KLV_TRY(stmt.bind(3, fresh.value));
        KLV_TRY(stmt.bind(4, fresh.message));
        KLV_TRY(stmt.bind(5, fresh.maintenance_window_id));
        KLV_TRY(stmt.run());
        OperatorAlert folded = std::move(*latest);
        folded.count += 1;
        folded.last_seen_at = fresh.fired_at;
        folded.value = fresh.value;
        folded.message = fresh.message;
        folded.maintenance_window_id = fresh.maintenance_window_id;
        return folded;
    }

    {
        auto stmt = KLV_TRY(
            c.prepare("SELECT id, fired_at FROM operator_alerts WHERE server_id=?1 AND group_id IS "
                      "NULL\n             ORDER BY fired_at DESC LIMIT 1"));
        KLV_TRY(stmt.bind(1, alert.server_id));
        if (KLV_TRY(stmt.step())) {
            const auto head_at = rfc3339::parse(stmt.column_view(1));
            if (head_at) {
                const std::int64_t apart = whole_seconds(now - *head_at);
                if (apart >= 0 && apart <= kGroupSeconds) fresh.group_id = stmt.column_text(0);
            }
        }
    }

    auto stmt = KLV_TRY(c.prepare(std::string("INSERT INTO operator_alerts (") + kColumns +
                                  ",subject)\n             VALUES "
                                  "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,NULLIF(?14,''))"));
    KLV_TRY(stmt.bind(1, fresh.id));
    KLV_TRY(stmt.bind(2, fresh.rule_id));
    KLV_TRY(stmt.bind(3, fresh.server_id));
    KLV_TRY(stmt.bind(4, fresh.metric));
    KLV_TRY(stmt.bind(5, fresh.value));
    KLV_TRY(stmt.bind(6, fresh.threshold));
    KLV_TRY(stmt.bind(7, fresh.message));
    KLV_TRY(stmt.bind(8, fresh.fired_at));
    KLV_TRY(stmt.bind(9, fresh.acknowledged_at));
    KLV_TRY(stmt.bind(10, std::int64_t(fresh.count)));
    KLV_TRY(stmt.bind(11, fresh.last_seen_at));
    KLV_TRY(stmt.bind(12, fresh.group_id));
    KLV_TRY(stmt.bind(13, fresh.maintenance_window_id));
    KLV_TRY(stmt.bind(14, std::string(subject)));
    KLV_TRY(stmt.run());
    return fresh;
}

Result<std::vector<OperatorAlert>> alerts(sqlite::Connection& c, std::int64_t limit) {
    limit = std::clamp<std::int64_t>(limit, 1, 1000);
    auto stmt = KLV_TRY(c.prepare(std::string("SELECT ") + kColumns +
                                  " FROM operator_alerts\n"
                                  "         ORDER BY COALESCE(last_seen_at, fired_at) DESC, "
                                  "rowid DESC LIMIT ?1"));
    KLV_TRY(stmt.bind(1, limit));
    std::vector<OperatorAlert> out;
    while (KLV_TRY(stmt.step()))
        out.push_back(KLV_TRY(row_alert(stmt)));
    // Alerts stored in the rule's codes before alerts were said in words read as new ones do.
    std::map<std::string, std::string, std::less<>> names;
    for (auto& a : out) {
        auto known = names.find(a.server_id);
        if (known == names.end())
            known =
                names.emplace(a.server_id, KLV_TRY(alert_words::server_name(c, a.server_id))).first;
        if (auto words =
                alert_words::said_again(a.metric, a.value, a.threshold, a.message, known->second))
            a.message = std::move(*words);
    }
    return out;
}

Result<bool> alert_is_in_cooldown(sqlite::Connection& c, const AlertRule& rule,
                                  std::string_view server_id, time::Clock::time_point now,
                                  std::string_view subject) {
    // Newest first; an alert dated after now is passed over, so a clock set back cannot keep a
    // rule silent until it catches up.
    auto stmt =
        KLV_TRY(c.prepare("SELECT COALESCE(last_seen_at, fired_at) FROM operator_alerts\n"
                          "         WHERE rule_id=?1 AND server_id=?2\n"
                          "         AND (?3 = '' OR COALESCE(subject, '')=?3) ORDER BY 1 DESC"));
    KLV_TRY(stmt.bind(1, rule.id));
    KLV_TRY(stmt.bind(2, server_id));
    KLV_TRY(stmt.bind(3, std::string(subject)));
    while (KLV_TRY(stmt.step())) {
        if (stmt.is_null(0)) continue;
        const auto seen = rfc3339::parse(stmt.column_view(0));
        if (!seen) {
            // The newest readable time decides; an unreadable newest one gives false as before.
            return false;
        }
        if (*seen > now) {
            warn_future_once(rule.id, server_id, stmt.column_text(0), now);
            continue;
        }
        return whole_seconds(now - *seen) < std::int64_t(rule.cooldown_seconds);
    }
    return false;
}

bool covers(const AlertRule& rule, std::string_view server_id) {
    return rule.enabled && (!rule.server_id || *rule.server_id == server_id);
}

}  // namespace klv::operations::alerts
