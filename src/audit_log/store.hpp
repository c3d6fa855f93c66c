#pragma once
// Storing audit entries (with the merging of repeated events) and retention by age and row count.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "audit_log/chain.hpp"
#include "audit_log/event.hpp"
#include "base/error.hpp"
#include "store/sqlite.hpp"

namespace klv::audit_log {

// Turns an event into a clean entry: texts redacted, flattened and capped, a command line
// reduced to its summary unless FULL_COMMAND_TEXT is on. Never fails.
AuditEntry sanitize(const AuditEvent& event);

namespace store {

using sqlite::Connection;

inline constexpr std::uint32_t kMaxCount = 4294967295u;
inline constexpr std::uint32_t kMinRetentionDays = 30;
inline constexpr std::int64_t kRowCap = 200000;
inline constexpr std::uint32_t kDefaultRetentionDays = 90;

// Stores one entry, merging it into a row of the last 10 seconds with the same action, outcome,
// server, target and detail (a security event never merges). Returns the stored row as it stands.
// Outside a transaction it takes its own write transaction, so that the chain position is read and
// written under one write lock.
Result<AuditEntry> store_row(Connection& c, const AuditEntry& entry,
                             chain::StatementCache* cache = nullptr);

// The prepared statements of store_batch, kept from one batch to the next by their owner (the
// writer thread) while it goes on using the same connection. They are prepared again for another
// connection: a closed connection stays allocated while statements of it exist, so a different
// open connection never has the same handle. Use only under the caller's exclusive hold of the
// connection, like the connection itself.
class BatchStatements {
  public:
    // Forgets every statement, which also releases the hold on a closed connection.
    void drop() { *this = BatchStatements{}; }
    bool empty() const { return owner_ == nullptr; }

  private:
    friend Status store_batch(Connection& c, std::span<const AuditEntry> entries,
                              BatchStatements& statements);
    sqlite3* owner_ = nullptr;
    sqlite::Statement head_;
    sqlite::Statement repeat_;
    sqlite::Statement merge_;
    sqlite::Statement insert_;
    sqlite::Statement move_head_;
};

// Stores the entries in order exactly as store_row would, inside the caller's write transaction
// (taken with BEGIN IMMEDIATE, so the head read here is the current one): the head is read once,
// kept in memory across the rows and written back once. There is no savepoint per row; on an error
// the caller rolls the whole transaction back. After an error the statements are dropped, so a
// retry prepares them again.
Status store_batch(Connection& c, std::span<const AuditEntry> entries, BatchStatements& statements);

// The index that lets the repeat lookup of store_row find a row by action and target instead of
// scanning every row of the last 10 seconds (a burst of uploads would otherwise cost quadratic
// time). Idempotent.
Status ensure_merge_index(Connection& c);

struct RetentionRules {
    std::uint32_t history_retention_days = kDefaultRetentionDays;
    std::optional<std::uint32_t> policy_cap_days;
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The setting `history_retention_days` from the stored settings (the default when absent or
// unusable) and the organisation's cap.
Result<RetentionRules> retention_rules(Connection& c);

// Deletes rows older than the retention period and above the row cap (never protected rows by
// count), keeps stubs, compacts the chain. All or nothing, in its own savepoint.
Result<std::int64_t> apply_retention(Connection& c);
Result<std::int64_t> apply_retention(Connection& c, const RetentionRules& rules);

}  // namespace store
}  // namespace klv::audit_log
