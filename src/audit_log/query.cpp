#include "audit_log/query.hpp"

#include <fmt/format.h>

#include "audit_log/store.hpp"
#include "audit_log/text.hpp"
#include "models/record.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::audit_log {

std::expected<AuditQuery, DomainError> read_query(std::string_view json_text) {
    auto q = records::read<AuditQuery>(json_text);
    if (!q) return std::unexpected(DomainError::validation("query", q.error().message()));
    return *q;
}

std::optional<std::string> non_empty(const std::optional<std::string>& t) {
    if (!t) return std::nullopt;
    std::string_view trimmed = text::trim(*t);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::expected<std::string, DomainError> parse_time(const std::string& field,
                                                   std::string_view value) {
    auto when = parse_rfc3339(value);
    if (!when)
        return std::unexpected(
            DomainError::validation(field, "time must be an RFC 3339 timestamp"));
    return format_time(*when);
}

std::expected<FilterClause, DomainError> filter_clause(const AuditQuery& q) {
    std::vector<std::string> conditions;
    FilterClause clause;
    auto add = [&](std::string value, std::string_view condition) {
        clause.params.push_back(std::move(value));
        conditions.push_back(fmt::format(fmt::runtime(condition), clause.params.size()));
    };
    if (auto v = non_empty(q.from)) {
        auto t = parse_time("from", *v);
        if (!t) return std::unexpected(t.error());
        add(*t, "occurred_at >= ?{}");
    }
    if (auto v = non_empty(q.to)) {
        auto t = parse_time("to", *v);
        if (!t) return std::unexpected(t.error());
        add(*t, "occurred_at <= ?{}");
    }
    if (auto v = non_empty(q.action)) {
        if (!AuditAction::from_name(*v))
            return std::unexpected(DomainError::validation("action", "unknown audit action"));
        add(*v, "action = ?{}");
    }
    if (auto v = non_empty(q.outcome)) {
        if (!outcome_from_text(*v))
            return std::unexpected(DomainError::validation("outcome", "unknown audit outcome"));
        add(*v, "outcome = ?{}");
    }
    if (auto v = non_empty(q.server_id)) {
        if (text::char_count(*v) > 128)
            return std::unexpected(DomainError::validation("server_id", "server id is too long"));
        add(*v, "server_id = ?{}");
    }
    if (auto v = non_empty(q.text)) {
        if (text::char_count(*v) > 200)
            return std::unexpected(
                DomainError::validation("text", "search text is limited to 200 characters"));
        std::string escaped;
        for (char c : *v) {
            if (c == '\\' || c == '%' || c == '_') escaped += '\\';
            escaped += c;
        }
        add("%" + escaped + "%",
            "(action LIKE ?{0} ESCAPE '\\' OR server_id LIKE ?{0} ESCAPE '\\' OR target LIKE ?{0} "
            "ESCAPE '\\' OR detail LIKE ?{0} ESCAPE '\\')");
    }
    if (!conditions.empty()) clause.text = fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
    return clause;
}

Result<std::uint64_t> count_matching(sqlite::Connection& c, const FilterClause& clause) {
    auto stmt = c.prepare("SELECT COUNT(*) FROM audit_log" + clause.text);
    if (!stmt) return std::unexpected(stmt.error());
    for (std::size_t i = 0; i < clause.params.size(); ++i)
        if (auto st = stmt->bind(static_cast<int>(i) + 1, clause.params[i]); !st)
            return std::unexpected(st.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    std::int64_t n = *row ? stmt->column_int64(0) : 0;
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<std::vector<AuditEntry>> select(sqlite::Connection& c, const FilterClause& clause,
                                       std::uint64_t offset, std::uint64_t limit) {
    const int n = static_cast<int>(clause.params.size());
    auto stmt = c.prepare(fmt::format(
        "SELECT id, occurred_at, action, outcome, count, server_id, target, detail, seq, hash "
        "FROM audit_log{} ORDER BY occurred_at DESC, rowid DESC LIMIT ?{} OFFSET ?{}",
        clause.text, n + 1, n + 2));
    if (!stmt) return std::unexpected(stmt.error());
    for (int i = 0; i < n; ++i)
        if (auto st = stmt->bind(i + 1, clause.params[static_cast<std::size_t>(i)]); !st)
            return std::unexpected(st.error());
    Status st = stmt->bind(n + 1, static_cast<std::int64_t>(limit));
    if (st) st = stmt->bind(n + 2, static_cast<std::int64_t>(offset));
    if (!st) return std::unexpected(st.error());
    std::vector<AuditEntry> out;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        AuditEntry e;
        e.id = stmt->column_text(0);
        e.occurred_at = stmt->column_text(1);
        e.action = stmt->column_text(2);
        e.outcome = stmt->column_text(3);
        std::int64_t count = stmt->column_int64(4);
        if (count < 0 || count > static_cast<std::int64_t>(store::kMaxCount))
            return fail(fmt::format("stored audit count {} does not fit 32 bits", count));
        e.count = static_cast<std::uint32_t>(count);
        e.server_id = stmt->column_optional_text(5);
        e.target = stmt->column_optional_text(6);
        e.detail = stmt->column_optional_text(7);
        if (!stmt->is_null(8)) e.seq = stmt->column_int64(8);
        e.hash = stmt->column_optional_text(9);
        out.push_back(std::move(e));
    }
    return out;
}

nlohmann::ordered_json to_json(const AuditPage& page) {
    nlohmann::ordered_json j;
    j["entries"] = nlohmann::ordered_json::array();
    for (const AuditEntry& e : page.entries)
        j["entries"].push_back(to_json(e));
    j["total"] = page.total;
    j["offset"] = page.offset;
    j["limit"] = page.limit;
    return j;
}

}  // namespace klv::audit_log

namespace klv::commands::audit {

using namespace klv::audit_log;

std::expected<AuditPage, DomainError> audit_log_list(Database db,
                                                     const std::optional<AuditQuery>& query) {
    redaction::wait_for_preload();
    std::lock_guard lock(*db.mutex);
    sqlite::Connection& c = *db.connection;
    if (auto applied = store::apply_retention(c); !applied)
        return std::unexpected(DomainError::internal(applied.error()));
    AuditQuery q = query.value_or(AuditQuery{});
    auto clause = filter_clause(q);
    if (!clause) return std::unexpected(clause.error());
    std::uint32_t limit = std::clamp<std::uint32_t>(q.limit.value_or(50), 1, 200);
    std::uint32_t offset = q.offset.value_or(0);
    auto total = count_matching(c, *clause);
    if (!total) return std::unexpected(DomainError::internal(total.error()));
    auto rows = select(c, *clause, offset, limit);
    if (!rows) return std::unexpected(DomainError::internal(rows.error()));
    return AuditPage{std::move(*rows), *total, offset, limit};
}

std::expected<chain::ChainReport, DomainError> audit_log_verify(Database db) {
    redaction::wait_for_preload();
    std::lock_guard lock(*db.mutex);
    auto report = chain::verify(*db.connection);
    if (!report) return std::unexpected(DomainError::internal(report.error()));
    return *report;
}

}  // namespace klv::commands::audit
