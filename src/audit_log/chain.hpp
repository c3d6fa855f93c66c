#pragma once
// The hash chain of the audit log: its state (head and checkpoint), appending a position,
// the published head, deleting rows while keeping their positions as stubs, folding stubs into
// the checkpoint, and the walk that proves the chain intact.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit_log/head/head.hpp"
#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "store/upgrade_steps.hpp"

namespace klv::audit_log::chain {

using database::upgrades::kZeroHash;
using sqlite::Connection;

inline constexpr std::string_view kLabel = "klv-audit/1";

// Prepared statements reused across the rows of one batch (preparing dominates the cost of
// storing a row). Lives no longer than the caller's exclusive hold of the connection.
class StatementCache {
  public:
    explicit StatementCache(Connection& c) : c_(c) {}
    // A reset statement for the SQL text (fixed program text).
    Result<sqlite::Statement*> get(const std::string& sql);

  private:
    Connection& c_;
    std::map<std::string, sqlite::Statement, std::less<>> statements_;
};

struct ChainPoint {
    std::int64_t seq = 0;
    std::string hash;
    bool operator==(const ChainPoint&) const = default;
};
nlohmann::ordered_json to_json(const ChainPoint& point);

struct ChainState {
    ChainPoint head;
    ChainPoint checkpoint;
};

Result<std::string> sha256_hex(std::string_view text);
Result<std::string> content_hash(const std::optional<std::string>& server_id,
                                 const std::optional<std::string>& target,
                                 const std::optional<std::string>& detail);
Result<std::string> row_hash(std::int64_t seq, std::string_view id, std::string_view occurred_at,
                             std::string_view action, std::string_view outcome,
                             std::string_view content_hash, std::string_view prev_hash);

// Head and checkpoint; a missing state row is rebuilt from the highest chained position.
Result<ChainState> state(Connection& c, StatementCache* cache = nullptr);

struct Link {
    std::int64_t seq = 0;
    std::string prev_hash;
    std::string content_hash;
    std::string hash;
};
// Takes the next position for a row about to be inserted and moves the head onto it. The caller
// inserts the row inside the same savepoint.
Result<Link> append(Connection& c, std::string_view id, std::string_view occurred_at,
                    std::string_view action, std::string_view outcome,
                    const std::optional<std::string>& server_id,
                    const std::optional<std::string>& target,
                    const std::optional<std::string>& detail, StatementCache* cache = nullptr);

// Publishes the head of the stored chain (audit_log/head/head.hpp holds it).
void refresh_head(Connection& c);

using Param = std::variant<std::string, std::int64_t>;
// Deletes the audit rows that satisfy `condition` (fixed program text using ?1..), keeping a stub
// of each chained row. Returns the number of rows deleted.
Result<std::int64_t> delete_rows(Connection& c, std::string_view condition,
                                 const std::vector<Param>& params);
// Folds the stubs that precede the first live row into the checkpoint and caps the stubs.
Status compact_to(Connection& c);

struct BrokenRow {
    std::optional<std::int64_t> seq;
    std::optional<std::string> id;
    std::optional<std::string> occurred_at;
    std::optional<std::string> action;
    std::string reason;
};

struct ChainReport {
    bool intact = true;
    std::uint64_t checked = 0;
    std::uint64_t removed = 0;
    std::uint64_t scrubbed = 0;
    std::uint64_t before_checkpoint = 0;
    ChainPoint head;
    ChainPoint checkpoint;
    std::optional<BrokenRow> first_broken;

    static ChainReport broken(ChainReport report, BrokenRow row);
};
nlohmann::ordered_json to_json(const ChainReport& report);

// Walks the chain from the checkpoint to the head; a break is part of the report, not an error.
Result<ChainReport> verify(Connection& c);

}  // namespace klv::audit_log::chain
