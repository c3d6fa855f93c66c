#include "app/builtins/reconcile.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <string>

#include "base/time.hpp"

namespace klv::startup {

namespace {

Result<bool> table_exists(database::Connection& c, std::string_view table) {
    auto statement = c.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, table); !bound) return std::unexpected(bound.error());
    return statement->step();
}

// Runs one UPDATE when its table exists and returns the number of rows it changed. `now` is bound
// as ?1 only for the statements that use it.
Result<std::int64_t> mark(database::Connection& c, std::string_view table, std::string_view sql,
                          std::optional<std::string_view> now) {
    auto exists = table_exists(c, table);
    if (!exists) return std::unexpected(exists.error().context(fmt::format("checking {}", table)));
    if (!*exists) return 0;
    auto statement = c.prepare(sql);
    if (!statement) {
        return std::unexpected(statement.error().context(fmt::format("interrupting {}", table)));
    }
    if (now) {
        if (auto bound = statement->bind(1, *now); !bound) return std::unexpected(bound.error());
    }
    if (auto ran = statement->run(); !ran) {
        return std::unexpected(ran.error().context(fmt::format("interrupting {}", table)));
    }
    return static_cast<std::int64_t>(sqlite3_changes64(c.handle()));
}

}  // namespace

Result<ReconcileCounts> reconcile_stale_rows(database::Connection& c, std::string_view now) {
    const std::string at = now.empty() ? time::store_now() : std::string(now);
    auto transaction = sqlite::Transaction::begin(c);
    if (!transaction) {
        return std::unexpected(
            transaction.error().context("failed to begin startup reconciliation"));
    }
    ReconcileCounts counts;
    // A session is stale when it has no end time or still carries a running status; a runbook run
    // only when it has no end time and a running status.
    auto sessions = mark(c, "sessions",
                         "UPDATE sessions\n"
                         "     SET status = 'interrupted', ended_at = COALESCE(ended_at, ?1)\n"
                         "     WHERE ended_at IS NULL OR status IN ('active', 'open', 'running')",
                         at);
    if (!sessions) return std::unexpected(sessions.error());
    counts.sessions = *sessions;
    auto tunnels = mark(c, "tunnels",
                        "UPDATE tunnels SET status = 'interrupted' WHERE status IN ('active', "
                        "'starting')",
                        std::nullopt);
    if (!tunnels) return std::unexpected(tunnels.error());
    counts.tunnels = *tunnels;
    auto runs = mark(c, "runbook_runs",
                     "UPDATE runbook_runs\n"
                     "     SET status = 'interrupted', ended_at = COALESCE(ended_at, ?1)\n"
                     "     WHERE ended_at IS NULL AND status IN ('active', 'open', 'running')",
                     at);
    if (!runs) return std::unexpected(runs.error());
    counts.runbook_runs = *runs;
    auto multi = mark(c, "multi_host_runs",
                      "UPDATE multi_host_runs\n"
                      "     SET status = 'interrupted'\n"
                      "     WHERE status IN ('running', 'paused')",
                      std::nullopt);
    if (!multi) return std::unexpected(multi.error());
    counts.multi_host_runs = *multi;
    if (auto committed = transaction->commit(); !committed) {
        return std::unexpected(
            committed.error().context("failed to commit startup reconciliation"));
    }
    return counts;
}

std::optional<std::string> recovery_line(const ReconcileCounts& counts) {
    if (counts.sessions <= 0 && counts.tunnels <= 0 && counts.runbook_runs <= 0 &&
        counts.multi_host_runs <= 0) {
        return std::nullopt;
    }
    return fmt::format(
        "startup recovery: {} session(s), {} tunnel(s), {} runbook(s) and {} multi-host run(s) "
        "interrupted",
        counts.sessions, counts.tunnels, counts.runbook_runs, counts.multi_host_runs);
}

}  // namespace klv::startup
