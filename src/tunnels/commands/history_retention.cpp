// History retention: the operator activity older than the retention period goes, in one
// transaction, whenever a command that shows or adds history runs.

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "base/try.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "policy/effective.hpp"
#include "store/settings/settings_store.hpp"
#include "store/sqlite.hpp"
#include "tunnels/commands/resilience.hpp"

namespace klv::commands::operator_ {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

Status run_with_cutoff(database::Connection& c, const char* sql, const std::string& cutoff) {
    auto stmt = KLV_TRY(c.prepare(sql));
    KLV_TRY(stmt.bind(1, cutoff));
    return stmt.run();
}

// Whether a stored schedule is a one-off window whose end lies before the cutoff. A schedule that
// does not read as a window (no kind, a kind other than the two, a missing key, a value of another
// type) or whose end does not read as a date and time is never pruned.
bool ended_before(const std::string& schedule_json, time::Clock::time_point cutoff) {
    const auto schedule = nlohmann::json::parse(schedule_json, nullptr, false);
    if (!schedule.is_object()) return false;
    const auto kind = schedule.find("kind");
    if (kind == schedule.end() || !kind->is_string() || *kind != "once") return false;
    const auto starts = schedule.find("starts_at");
    const auto ends = schedule.find("ends_at");
    if (starts == schedule.end() || !starts->is_string() || ends == schedule.end() ||
        !ends->is_string())
        return false;
    const auto end = rfc3339::parse(ends->get<std::string>());
    return end && *end < cutoff;
}

}  // namespace

Status prune_ended_windows(database::Connection& c, time::Clock::time_point cutoff) {
    std::vector<std::string> ended;
    {
        auto stmt = KLV_TRY(c.prepare(
            "SELECT id, schedule_json FROM maintenance_windows ORDER BY created_at DESC"));
        while (KLV_TRY(stmt.step()))
            if (ended_before(stmt.column_text(1), cutoff)) ended.push_back(stmt.column_text(0));
    }
    auto remove = KLV_TRY(c.prepare("DELETE FROM maintenance_windows WHERE id = ?1"));
    for (const auto& id : ended) {
        KLV_TRY(remove.reset());
        KLV_TRY(remove.bind(1, id));
        KLV_TRY(remove.run());
    }
    return {};
}

Status prune_history(database::Connection& c, const clock::Clock& clock) {
    const auto settings = KLV_TRY(database::load_settings(c));
    const std::optional<std::uint32_t> cap = policy::retention_cap_days(c);
    std::uint32_t days = settings.history_retention_days;
    if (cap && *cap < days) days = *cap;
    const auto cutoff =
        clock.wall_now() - std::chrono::seconds(std::int64_t(days) * kSecondsPerDay);
    const std::string text =
        time::format_rfc3339(cutoff, time::Fraction::kAuto, time::Offset::kPlusZero);

    auto tx = KLV_TRY(sqlite::Transaction::begin(c));
    KLV_TRY(run_with_cutoff(c, "DELETE FROM operator_alerts WHERE fired_at < ?1", text));
    KLV_TRY(run_with_cutoff(c, "DELETE FROM multi_host_runs WHERE started_at < ?1", text));
    KLV_TRY(run_with_cutoff(c,
                            "DELETE FROM runbook_runs\n"
                            "         WHERE COALESCE(ended_at, started_at) < ?1\n"
                            "           AND status NOT IN ('active', 'open', 'running')",
                            text));
    KLV_TRY(run_with_cutoff(c, "DELETE FROM sessions WHERE ended_at IS NOT NULL AND ended_at < ?1",
                            text));
    // Typed commands are kept as long as the user likes unless the organisation sets a period.
    if (cap) {
        const std::int64_t millis =
            std::chrono::duration_cast<std::chrono::milliseconds>(cutoff.time_since_epoch())
                .count();
        auto stmt = KLV_TRY(c.prepare("DELETE FROM terminal_history WHERE last_used < ?1"));
        KLV_TRY(stmt.bind(1, millis));
        KLV_TRY(stmt.run());
    }
    KLV_TRY(prune_ended_windows(c, cutoff));
    return tx.commit();
}

Status prune_history(database::Connection& c) {
    return prune_history(c, clock::system());
}

}  // namespace klv::commands::operator_
