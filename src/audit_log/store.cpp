#include "audit_log/store.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "audit_log/chain.hpp"
#include "audit_log/text.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "policy/effective.hpp"

namespace klv::audit_log {

AuditEntry sanitize(const AuditEvent& event) {
    std::optional<std::string> target = event.target;
    if (target && event.is_command && !FULL_COMMAND_TEXT.load()) {
        std::string summary = summary::summarize(*target);
        target = summary.empty() ? std::nullopt : std::optional<std::string>(std::move(summary));
    }
    AuditEntry e;
    e.id = klv::uuid_v4();
    e.occurred_at = format_time(event.occurred_at);
    e.action = std::string(event.action.as_str());
    e.outcome = std::string(outcome_text(event.outcome));
    e.server_id = text::clean_text(event.server_id, 128);
    e.target = text::clean_text(target, 1024);
    e.detail = text::clean_text(event.detail, 512);
    e.count = 1;
    return e;
}

namespace store {

namespace {

void undo_savepoint(Connection& c) {
    (void)c.exec("ROLLBACK TO audit_chain; RELEASE audit_chain");
}

Result<sqlite::Statement*> statement(Connection& c, chain::StatementCache* cache,
                                     sqlite::Statement& own, const std::string& sql) {
    if (cache) return cache->get(sql);
    auto stmt = c.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    own = std::move(*stmt);
    return &own;
}

// Repeats merge only when nothing but the time tells them apart, and never for an event of
// access or trust: "token regenerated" folded into "enabled", or an approval folded into the one
// before it, would lose what happened.
bool never_merges(const AuditEntry& entry) {
    const auto action = AuditAction::from_name(entry.action);
    return action && action->is_security_event();
}

Status run_fixed(Connection& c, chain::StatementCache* cache, const std::string& sql) {
    sqlite::Statement own;
    auto stmt = statement(c, cache, own, sql);
    if (!stmt) return std::unexpected(stmt.error());
    return (*stmt)->run();
}

Result<AuditEntry> store_in_transaction(Connection& c, const AuditEntry& entry,
                                        chain::StatementCache* cache) {
    auto when = parse_rfc3339(entry.occurred_at);
    if (!when) return fail("audit timestamp is not RFC 3339");
    const std::string window_start = format_time(*when - std::chrono::seconds(10));
    const std::uint32_t own_count = entry.count == 0 ? 1 : entry.count;

    sqlite::Statement own_repeat;
    sqlite::Statement* repeat = KLV_TRY(statement(
        c, cache, own_repeat,
        "SELECT id, occurred_at, detail, count, seq, hash FROM audit_log WHERE action = ?1 AND "
        "outcome = ?2 AND server_id IS ?3 AND target IS ?4 AND detail IS ?7 AND occurred_at >= "
        "?5 AND occurred_at <= ?6 ORDER BY occurred_at DESC, rowid DESC LIMIT 1"));
    Status s = repeat->bind(1, entry.action);
    if (s) s = repeat->bind(2, entry.outcome);
    if (s) s = repeat->bind(3, entry.server_id);
    if (s) s = repeat->bind(4, entry.target);
    if (s) s = repeat->bind(5, window_start);
    if (s) s = repeat->bind(6, entry.occurred_at);
    if (s) s = repeat->bind(7, entry.detail);
    if (!s) return std::unexpected(s.error());
    bool found = false;
    if (!never_merges(entry)) found = KLV_TRY(repeat->step());
    if (found) {
        AuditEntry merged = entry;
        merged.id = repeat->column_text(0);
        merged.occurred_at = repeat->column_text(1);
        merged.detail = repeat->column_optional_text(2);
        std::int64_t stored = repeat->column_int64(3);
        std::int64_t sum = std::max<std::int64_t>(stored, 0) + own_count;
        merged.count = static_cast<std::uint32_t>(std::min<std::int64_t>(sum, kMaxCount));
        merged.seq = repeat->is_null(4) ? std::nullopt
                                        : std::optional<std::int64_t>(repeat->column_int64(4));
        merged.hash = repeat->column_optional_text(5);
        (void)repeat->reset();
        sqlite::Statement own_update;
        sqlite::Statement* update = KLV_TRY(
            statement(c, cache, own_update, "UPDATE audit_log SET count = ?1 WHERE id = ?2"));
        s = update->bind(1, static_cast<std::int64_t>(merged.count));
        if (s) s = update->bind(2, merged.id);
        if (s) s = update->run();
        if (!s) return std::unexpected(s.error());
        return merged;
    }
    (void)repeat->reset();

    if (auto st = run_fixed(c, cache, "SAVEPOINT audit_chain"); !st)
        return std::unexpected(st.error());
    auto insert = [&]() -> Result<AuditEntry> {
        auto link =
            KLV_TRY(chain::append(c, entry.id, entry.occurred_at, entry.action, entry.outcome,
                                  entry.server_id, entry.target, entry.detail, cache));
        sqlite::Statement own_insert;
        sqlite::Statement* stmt = KLV_TRY(statement(
            c, cache, own_insert,
            "INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, target, detail, "
            "count, seq, prev_hash, content_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
            "?9, ?10, ?11, ?12)"));
        Status b = stmt->bind(1, entry.id);
        if (b) b = stmt->bind(2, entry.occurred_at);
        if (b) b = stmt->bind(3, entry.action);
        if (b) b = stmt->bind(4, entry.outcome);
        if (b) b = stmt->bind(5, entry.server_id);
        if (b) b = stmt->bind(6, entry.target);
        if (b) b = stmt->bind(7, entry.detail);
        if (b) b = stmt->bind(8, static_cast<std::int64_t>(own_count));
        if (b) b = stmt->bind(9, link.seq);
        if (b) b = stmt->bind(10, link.prev_hash);
        if (b) b = stmt->bind(11, link.content_hash);
        if (b) b = stmt->bind(12, link.hash);
        if (b) b = stmt->run();
        if (!b) return std::unexpected(b.error());
        AuditEntry stored = entry;
        stored.count = own_count;
        stored.seq = link.seq;
        stored.hash = link.hash;
        return stored;
    }();
    if (!insert) {
        undo_savepoint(c);
        return insert;
    }
    if (auto st = run_fixed(c, cache, "RELEASE audit_chain"); !st) {
        undo_savepoint(c);
        return std::unexpected(st.error());
    }
    return insert;
}

constexpr std::string_view kRepeatSql =
    "SELECT id, occurred_at, detail, count, seq, hash FROM audit_log WHERE action = ?1 AND "
    "outcome = ?2 AND server_id IS ?3 AND target IS ?4 AND detail IS ?7 AND occurred_at >= ?5 "
    "AND occurred_at <= ?6 ORDER BY occurred_at DESC, rowid DESC LIMIT 1";
constexpr std::string_view kMergeSql = "UPDATE audit_log SET count = ?1 WHERE id = ?2";
constexpr std::string_view kInsertSql =
    "INSERT INTO audit_log (id, occurred_at, action, outcome, server_id, target, detail, count, "
    "seq, prev_hash, content_hash, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
    "?12)";
constexpr std::string_view kHeadSql =
    "SELECT head_seq, head_hash FROM audit_chain_state WHERE singleton = 1";
constexpr std::string_view kMoveHeadSql =
    "UPDATE audit_chain_state SET head_seq = ?1, head_hash = ?2 WHERE singleton = 1";

// The current head, read inside the caller's write transaction.
Result<chain::ChainPoint> read_head(Connection& c, sqlite::Statement& head) {
    (void)head.reset();
    bool row = KLV_TRY(head.step());
    if (row) {
        chain::ChainPoint point{head.column_int64(0), head.column_text(1)};
        (void)head.reset();
        return point;
    }
    (void)head.reset();
    // No state row: the general reader rebuilds it from the highest chained position.
    auto st = KLV_TRY(chain::state(c));
    return st.head;
}

struct BatchRefs {
    sqlite::Statement& head;
    sqlite::Statement& repeat;
    sqlite::Statement& merge;
    sqlite::Statement& insert;
    sqlite::Statement& move_head;
};

Status store_batch_rows(Connection& c, std::span<const AuditEntry> entries, BatchRefs b) {
    auto head = read_head(c, b.head);
    if (!head) return std::unexpected(head.error());
    const std::int64_t first_seq = head->seq;
    for (const AuditEntry& entry : entries) {
        auto when = parse_rfc3339(entry.occurred_at);
        if (!when) return fail("audit timestamp is not RFC 3339");
        const std::string window_start = format_time(*when - std::chrono::seconds(10));
        const std::int64_t own_count = entry.count == 0 ? 1 : entry.count;

        sqlite::Statement& repeat = b.repeat;
        (void)repeat.reset();
        Status s = repeat.bind(1, entry.action);
        if (s) s = repeat.bind(2, entry.outcome);
        if (s) s = repeat.bind(3, entry.server_id);
        if (s) s = repeat.bind(4, entry.target);
        if (s) s = repeat.bind(5, window_start);
        if (s) s = repeat.bind(6, entry.occurred_at);
        if (s) s = repeat.bind(7, entry.detail);
        if (!s) return s;
        Result<bool> found = false;
        if (!never_merges(entry)) found = repeat.step();
        if (!found) return std::unexpected(found.error());
        if (*found) {
            std::string id = repeat.column_text(0);
            std::int64_t sum = std::max<std::int64_t>(repeat.column_int64(3), 0) + own_count;
            (void)repeat.reset();
            (void)b.merge.reset();
            s = b.merge.bind(1, std::min<std::int64_t>(sum, kMaxCount));
            if (s) s = b.merge.bind(2, id);
            if (s) s = b.merge.run();
            if (!s) return s;
            continue;
        }
        (void)repeat.reset();

        const std::int64_t seq = head->seq + 1;
        auto content = chain::content_hash(entry.server_id, entry.target, entry.detail);
        if (!content) return std::unexpected(content.error());
        auto hash = chain::row_hash(seq, entry.id, entry.occurred_at, entry.action, entry.outcome,
                                    *content, head->hash);
        if (!hash) return std::unexpected(hash.error());
        sqlite::Statement& insert = b.insert;
        (void)insert.reset();
        s = insert.bind(1, entry.id);
        if (s) s = insert.bind(2, entry.occurred_at);
        if (s) s = insert.bind(3, entry.action);
        if (s) s = insert.bind(4, entry.outcome);
        if (s) s = insert.bind(5, entry.server_id);
        if (s) s = insert.bind(6, entry.target);
        if (s) s = insert.bind(7, entry.detail);
        if (s) s = insert.bind(8, own_count);
        if (s) s = insert.bind(9, seq);
        if (s) s = insert.bind(10, head->hash);
        if (s) s = insert.bind(11, *content);
        if (s) s = insert.bind(12, *hash);
        if (s) s = insert.run();
        if (!s) return s;
        head->seq = seq;
        head->hash = std::move(*hash);
    }
    if (head->seq == first_seq) return {};
    (void)b.move_head.reset();
    Status s = b.move_head.bind(1, head->seq);
    if (s) s = b.move_head.bind(2, head->hash);
    if (s) s = b.move_head.run();
    return s;
}

std::string protected_list() {
    std::string list;
    for (AuditAction a : AuditAction::all()) {
        if (!a.is_protected()) continue;
        if (!list.empty()) list += ", ";
        list += fmt::format("'{}'", a.as_str());
    }
    return list;
}

}  // namespace

Result<AuditEntry> store_row(Connection& c, const AuditEntry& entry, chain::StatementCache* cache) {
    if (c.in_transaction()) return store_in_transaction(c, entry, cache);
    // A write transaction from the start: the head is read under the write lock, so another
    // process appending at the same time cannot take the same position.
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
    auto stored = store_in_transaction(c, entry, cache);
    if (!stored) {
        (void)c.exec("ROLLBACK");
        return stored;
    }
    if (auto st = c.exec("COMMIT"); !st) {
        (void)c.exec("ROLLBACK");
        return std::unexpected(st.error());
    }
    return stored;
}

Status store_batch(Connection& c, std::span<const AuditEntry> entries,
                   BatchStatements& statements) {
    BatchStatements& b = statements;
    if (b.owner_ == nullptr || b.owner_ != c.handle()) {
        b.drop();
        BatchStatements fresh;
        for (auto [slot, sql] :
             {std::pair{&fresh.head_, kHeadSql}, std::pair{&fresh.repeat_, kRepeatSql},
              std::pair{&fresh.merge_, kMergeSql}, std::pair{&fresh.insert_, kInsertSql},
              std::pair{&fresh.move_head_, kMoveHeadSql}}) {
            auto stmt = c.prepare(sql);
            if (!stmt) return std::unexpected(stmt.error());
            *slot = std::move(*stmt);
        }
        fresh.owner_ = c.handle();
        b = std::move(fresh);
    }
    Status st =
        store_batch_rows(c, entries, {b.head_, b.repeat_, b.merge_, b.insert_, b.move_head_});
    // After a failure nothing prepared is trusted: the retry prepares everything again.
    if (!st) b.drop();
    return st;
}

Status ensure_merge_index(Connection& c) {
    return c.exec(
        "CREATE INDEX IF NOT EXISTS idx_audit_log_repeat ON audit_log(action, target, "
        "occurred_at)");
}

Result<RetentionRules> retention_rules(Connection& c) {
    RetentionRules rules;
    auto stmt = KLV_TRY(c.prepare("SELECT value_json FROM app_settings WHERE singleton_id = 1"));
    bool row = KLV_TRY(stmt.step());
    if (row) {
        auto value = nlohmann::json::parse(stmt.column_text(0), nullptr, false);
        if (value.is_object()) {
            auto it = value.find("history_retention_days");
            if (it != value.end() && it->is_number_integer()) {
                auto days = it->get<std::int64_t>();
                if (days >= 1 && days <= 3650) rules.history_retention_days = days;
            }
        }
    }
    rules.policy_cap_days = policy::retention_cap_days(c);
    return rules;
}

Result<std::int64_t> apply_retention(Connection& c) {
    auto rules = KLV_TRY(retention_rules(c));
    return apply_retention(c, rules);
}

Result<std::int64_t> apply_retention(Connection& c, const RetentionRules& rules) {
    std::uint32_t days = rules.history_retention_days;
    if (rules.policy_cap_days && *rules.policy_cap_days < days) days = *rules.policy_cap_days;
    days = std::max(days, kMinRetentionDays);
    const std::string cutoff =
        format_time(rules.now - std::chrono::seconds(static_cast<std::int64_t>(days) * 86400));

    if (auto st = c.exec("SAVEPOINT audit_chain"); !st) return std::unexpected(st.error());
    auto run = [&]() -> Result<std::int64_t> {
        auto aged = chain::delete_rows(c, "occurred_at < ?1", {cutoff});
        if (!aged) return aged;
        std::int64_t deleted = *aged;
        // Counting every row costs time in proportion to the log; the span of the rowids bounds
        // the count from above at the cost of two index look-ups, so the count is needed only
        // when that bound passes the cap.
        std::int64_t span = KLV_TRY(c.query_int64(
            "SELECT COALESCE((SELECT MAX(rowid) FROM audit_log) - (SELECT MIN(rowid) FROM "
            "audit_log) + 1, 0)"));
        std::int64_t count = span;
        if (span > kRowCap) count = KLV_TRY(c.query_int64("SELECT COUNT(*) FROM audit_log"));
        if (count > kRowCap) {
            static const std::string condition = fmt::format(
                "rowid IN (SELECT rowid FROM audit_log WHERE NOT (action IN ({})) ORDER BY CASE "
                "WHEN outcome <> 'ok' AND count > 1 THEN 0 WHEN outcome <> 'ok' THEN 1 ELSE 2 "
                "END, occurred_at ASC, rowid ASC LIMIT ?1)",
                protected_list());
            auto capped = chain::delete_rows(c, condition, {count - kRowCap});
            if (!capped) return capped;
            deleted += *capped;
        }
        if (auto st = chain::compact_to(c); !st) return std::unexpected(st.error());
        return deleted;
    }();
    if (!run) {
        undo_savepoint(c);
        return run;
    }
    if (auto st = c.exec("RELEASE audit_chain"); !st) {
        undo_savepoint(c);
        return std::unexpected(st.error());
    }
    return run;
}

}  // namespace store
}  // namespace klv::audit_log
