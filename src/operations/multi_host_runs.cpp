#include "operations/multi_host_runs.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "base/try.hpp"

namespace klv::operations {

bool succeeded(const MultiHostResult& result) {
    return !result.pending && result.output.success && (!result.health || result.health->success);
}

std::int64_t success_count(const std::vector<MultiHostResult>& results) {
    std::int64_t n = 0;
    for (const auto& r : results)
        if (succeeded(r)) ++n;
    return n;
}

Status insert_multi_host_run(database::Connection& c, const MultiHostRun& run,
                             std::string_view results_json) {
    auto stmt = KLV_TRY(
        c.prepare("INSERT INTO multi_host_runs\n"
                  "            "
                  "(id,command,status,started_at,ended_at,results_json,host_count,success_count)\n"
                  "         VALUES (?1,?2,?3,?4,?5,?6,?7,?8)"));
    KLV_TRY(stmt.bind(1, run.id));
    KLV_TRY(stmt.bind(2, run.command));
    KLV_TRY(stmt.bind(3, run.status));
    KLV_TRY(stmt.bind(4, run.started_at));
    KLV_TRY(stmt.bind(5, run.ended_at));
    KLV_TRY(stmt.bind(6, results_json));
    KLV_TRY(stmt.bind(7, static_cast<std::int64_t>(run.results.size())));
    KLV_TRY(stmt.bind(8, success_count(run.results)));
    return stmt.run();
}

Status insert_multi_host_run(database::Connection& c, const MultiHostRun& run) {
    return insert_multi_host_run(c, run, records::write(run.results));
}

Status update_multi_host_run(database::Connection& c, const MultiHostRun& run,
                             std::string_view results_json) {
    auto stmt = KLV_TRY(
        c.prepare("UPDATE multi_host_runs\n"
                  "         SET status = ?2, ended_at = ?3, results_json = ?4, host_count = ?5, "
                  "success_count = ?6\n"
                  "         WHERE id = ?1"));
    KLV_TRY(stmt.bind(1, run.id));
    KLV_TRY(stmt.bind(2, run.status));
    KLV_TRY(stmt.bind(3, run.ended_at));
    KLV_TRY(stmt.bind(4, results_json));
    KLV_TRY(stmt.bind(5, static_cast<std::int64_t>(run.results.size())));
    KLV_TRY(stmt.bind(6, success_count(run.results)));
    KLV_TRY(stmt.run());
    if (sqlite3_changes(c.handle()) != 1)
        return fail(fmt::format("multi-host run {} is not stored", run.id));
    return {};
}

Status update_multi_host_run(database::Connection& c, const MultiHostRun& run) {
    return update_multi_host_run(c, run, records::write(run.results));
}

Result<std::vector<StoredMultiHostRun>> stored_multi_host_runs(database::Connection& c,
                                                               std::int64_t limit) {
    auto stmt =
        KLV_TRY(c.prepare("SELECT id,command,status,started_at,ended_at,results_json\n"
                          "         FROM multi_host_runs ORDER BY started_at DESC LIMIT ?1"));
    KLV_TRY(stmt.bind(1, limit));
    std::vector<StoredMultiHostRun> out;
    for (;;) {
        bool row = KLV_TRY(stmt.step());
        if (!row) break;
        for (int i = 0; i < 6; ++i)
            if (sqlite3_column_type(stmt.handle(), i) != SQLITE_TEXT)
                return fail(fmt::format("multi_host_runs column {} is not text", i));
        out.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                       stmt.column_text(3), stmt.column_text(4), stmt.column_text(5)});
    }
    return out;
}

}  // namespace klv::operations
