#include "operations/history_retention/history_retention.hpp"

#include <chrono>
#include <cstdint>

#include "base/time.hpp"
#include "base/try.hpp"
#include "operations/alerts/maintenance.hpp"
#include "policy/effective.hpp"
#include "store/settings/settings_store.hpp"
#include "store/sqlite.hpp"

namespace klv::history_retention {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

Status run_with_cutoff(database::Connection& c, const char* sql, const std::string& cutoff) {
    auto stmt = KLV_TRY(c.prepare(sql));
    KLV_TRY(stmt.bind(1, cutoff));
    return stmt.run();
}

}  // namespace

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
    KLV_TRY(maintenance::prune_ended(c, cutoff));
    return tx.commit();
}

Status prune_history(database::Connection& c) {
    return prune_history(c, clock::system());
}

}  // namespace klv::history_retention
