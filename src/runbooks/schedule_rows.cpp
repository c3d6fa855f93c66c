#include "runbooks/schedule_rows.hpp"

#include <fmt/format.h>

#include <limits>

#include "base/try.hpp"

namespace klv::runbook_schedules {
namespace {

constexpr std::string_view kSelect =
    "SELECT s.*, COALESCE(r.name, '') AS runbook_name, v.number AS runbook_version, "
    "(SELECT MAX(number) FROM runbook_versions l WHERE l.runbook_id = s.runbook_id) "
    "AS latest_version FROM runbook_schedules s LEFT JOIN runbooks r ON r.id = s.runbook_id "
    "LEFT JOIN runbook_versions v ON v.id = s.runbook_version_id";

std::optional<std::uint32_t> as_number(const std::optional<std::int64_t>& v) {
    if (!v || *v < 0 || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

Result<std::vector<RunbookSchedule>> read_all(database::Connection& c, std::string_view sql,
                                              std::optional<std::string_view> id) {
    auto q = KLV_TRY(c.prepare(sql));
    if (id) KLV_TRY(q.bind(1, *id));
    std::vector<RunbookSchedule> out;
    while (KLV_TRY(q.step())) {
        auto s = KLV_TRY(row_to_schedule(q.row()));
        out.push_back(std::move(s));
    }
    return out;
}

}  // namespace

std::string stored_rolling(const rolling::Rolling& plan) {
    std::string out = R"({"batch":)";
    records::write_to(out, plan.batch);
    out.append(R"(,"max_failure_percent":)");
    records::write_to(out, plan.max_failure_percent);
    out.append(R"(,"max_failures":)");
    records::write_to(out, plan.max_failures);
    out.append(R"(,"pause_seconds":)");
    records::write_to(out, plan.pause_seconds);
    out.push_back('}');
    return out;
}

Result<RunbookSchedule> row_to_schedule(const sqlite::Row& row) {
    RunbookSchedule s;
    s.id = KLV_TRY(row.text("id"));
    s.runbook_id = KLV_TRY(row.text("runbook_id"));
    s.runbook_name = KLV_TRY(row.text("runbook_name"));
    s.runbook_version_id = KLV_TRY(row.optional_text("runbook_version_id"));
    s.runbook_version = as_number(KLV_TRY(row.optional_integer("runbook_version")));
    s.latest_version = as_number(KLV_TRY(row.optional_integer("latest_version")));
    // Damaged JSON never fails a read: the schedule then fails its next review or run.
    const auto servers = KLV_TRY(row.text("server_ids"));
    if (auto ids = records::read<std::vector<std::string>>(std::string_view(servers)))
        s.server_ids = std::move(*ids);
    const auto variables = KLV_TRY(row.text("variables"));
    if (auto values =
            records::read<std::map<std::string, std::string>>(std::string_view(variables)))
        s.variables = std::move(*values);
    s.cron = KLV_TRY(row.text("cron"));
    s.enabled = KLV_TRY(row.integer("enabled")) != 0;
    s.allow_unattended_confirmations = KLV_TRY(row.integer("allow_unattended_confirmations")) != 0;
    s.allow_production = KLV_TRY(row.integer("allow_production")) != 0;
    s.catch_up = KLV_TRY(row.text("catch_up")) == "run_once" ? CatchUp::run_once : CatchUp::skip;
    if (const auto plan = KLV_TRY(row.optional_text("rolling")))
        if (auto read = records::read<rolling::Rolling>(std::string_view(*plan)))
            s.rolling = std::move(*read);
    s.plan_hash = KLV_TRY(row.text("plan_hash"));
    s.disabled_reason = KLV_TRY(row.optional_text("disabled_reason"));
    s.last_run_at = KLV_TRY(row.optional_text("last_run_at"));
    s.last_status = KLV_TRY(row.optional_text("last_status"));
    s.last_detail = KLV_TRY(row.optional_text("last_detail"));
    s.next_run_at = KLV_TRY(row.optional_text("next_run_at"));
    s.created_at = KLV_TRY(row.text("created_at"));
    s.updated_at = KLV_TRY(row.text("updated_at"));
    return s;
}

Status upsert(database::Connection& c, const RunbookSchedule& s) {
    auto q = KLV_TRY(c.prepare(
        "INSERT INTO runbook_schedules (id, runbook_id, server_ids, cron, variables, enabled, "
        "allow_unattended_confirmations, allow_production, catch_up, plan_hash, disabled_reason, "
        "last_run_at, last_status, last_detail, next_run_at, created_at, updated_at, rolling, "
        "runbook_version_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15, ?16, ?17, ?18, ?19) ON CONFLICT(id) DO UPDATE SET "
        "runbook_id = excluded.runbook_id, server_ids = excluded.server_ids, "
        "cron = excluded.cron, variables = excluded.variables, enabled = excluded.enabled, "
        "allow_unattended_confirmations = excluded.allow_unattended_confirmations, "
        "allow_production = excluded.allow_production, catch_up = excluded.catch_up, "
        "plan_hash = excluded.plan_hash, disabled_reason = excluded.disabled_reason, "
        "next_run_at = excluded.next_run_at, updated_at = excluded.updated_at, "
        "rolling = excluded.rolling, runbook_version_id = excluded.runbook_version_id"));
    KLV_TRY(q.bind(1, s.id));
    KLV_TRY(q.bind(2, s.runbook_id));
    KLV_TRY(q.bind(3, records::write(s.server_ids)));
    KLV_TRY(q.bind(4, s.cron));
    KLV_TRY(q.bind(5, records::write(s.variables)));
    KLV_TRY(q.bind(6, std::int64_t{s.enabled}));
    KLV_TRY(q.bind(7, std::int64_t{s.allow_unattended_confirmations}));
    KLV_TRY(q.bind(8, std::int64_t{s.allow_production}));
    KLV_TRY(q.bind(9, s.catch_up == CatchUp::run_once ? "run_once" : "skip"));
    KLV_TRY(q.bind(10, s.plan_hash));
    KLV_TRY(q.bind(11, s.disabled_reason));
    KLV_TRY(q.bind(12, s.last_run_at));
    KLV_TRY(q.bind(13, s.last_status));
    KLV_TRY(q.bind(14, s.last_detail));
    KLV_TRY(q.bind(15, s.next_run_at));
    KLV_TRY(q.bind(16, s.created_at));
    KLV_TRY(q.bind(17, s.updated_at));
    if (s.rolling)
        KLV_TRY(q.bind(18, stored_rolling(*s.rolling)));
    else
        KLV_TRY(q.bind(18, std::nullopt));
    KLV_TRY(q.bind(19, s.runbook_version_id));
    return q.run();
}

Result<std::vector<RunbookSchedule>> list(database::Connection& c) {
    return read_all(c, fmt::format("{} ORDER BY s.created_at", kSelect), std::nullopt);
}

Result<std::optional<RunbookSchedule>> find(database::Connection& c, std::string_view id) {
    auto found = KLV_TRY(read_all(c, fmt::format("{} WHERE s.id = ?1", kSelect), id));
    if (found.empty()) return std::optional<RunbookSchedule>();
    return std::optional<RunbookSchedule>(std::move(found.front()));
}

Result<RunbookSchedule> get(database::Connection& c, std::string_view id) {
    auto found = KLV_TRY(find(c, id));
    if (!found) return fail(fmt::format("runbook schedule {} does not exist", id));
    return std::move(*found);
}

Result<std::vector<RunbookSchedule>> of_runbook(database::Connection& c,
                                                std::string_view runbook_id) {
    return read_all(c, fmt::format("{} WHERE s.runbook_id = ?1", kSelect), runbook_id);
}

Result<std::vector<RunbookSchedule>> enabled(database::Connection& c) {
    return read_all(c, fmt::format("{} WHERE s.enabled = 1", kSelect), std::nullopt);
}

Status set_enabled(database::Connection& c, std::string_view id, bool on,
                   const std::optional<std::string>& disabled_reason,
                   const std::optional<std::string>& next_run_at, std::string_view updated_at) {
    auto q = KLV_TRY(c.prepare(
        "UPDATE runbook_schedules SET enabled = ?2, disabled_reason = ?3, next_run_at = ?4, "
        "updated_at = ?5 WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    KLV_TRY(q.bind(2, std::int64_t{on}));
    KLV_TRY(q.bind(3, disabled_reason));
    KLV_TRY(q.bind(4, next_run_at));
    KLV_TRY(q.bind(5, updated_at));
    return q.run();
}

Status set_next_run(database::Connection& c, std::string_view id,
                    const std::optional<std::string>& next_run_at) {
    auto q = KLV_TRY(c.prepare("UPDATE runbook_schedules SET next_run_at = ?2 WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    KLV_TRY(q.bind(2, next_run_at));
    return q.run();
}

Status record_last(database::Connection& c, std::string_view id, std::string_view last_run_at,
                   std::string_view status, const std::optional<std::string>& detail) {
    auto q = KLV_TRY(c.prepare(
        "UPDATE runbook_schedules SET last_run_at = ?2, last_status = ?3, last_detail = ?4 "
        "WHERE id = ?1"));
    KLV_TRY(q.bind(1, id));
    KLV_TRY(q.bind(2, last_run_at));
    KLV_TRY(q.bind(3, status));
    KLV_TRY(q.bind(4, detail));
    return q.run();
}

}  // namespace klv::runbook_schedules
