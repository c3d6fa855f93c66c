#pragma once
// Import batches: the servers saved from one import preview, recorded with a change stamp each,
// so that the import can later be undone for exactly the servers nobody has changed since. The
// rows are local bookkeeping (table import_batch_servers): never synced, no header row; a batch
// exists while it has rows.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::servers::import_batch {

// A batch holds at most this many servers.
inline constexpr std::size_t kMaxServers = 4000;

// The server's change stamp: its updated_at, the latest updated_at of its route hops, and the
// counts of its tunnels and alert rules, joined by "|". Any edit of the profile or its route, and
// any tunnel or alert rule added or removed, changes it. None when no server has the id.
Result<std::optional<std::string>> stamp(database::Connection& c, std::string_view server_id);

struct Recorded {
    std::string batch_id;
    std::size_t servers = 0;  // rows stored: ids that named a server
};

// Records the ids (1 to 4000) as a new batch in one transaction, after dropping the rows of every
// batch whose server is gone. Ids that name no server are skipped but keep their position.
std::expected<Recorded, DomainError> record(SharedDatabase& db, std::string_view batch_id,
                                            const std::vector<std::string>& server_ids);

struct UndoReport {
    std::size_t removed = 0;
    std::size_t kept = 0;    // changed since the import, so left alone
    std::size_t failed = 0;  // removal refused or failed; the row stays for a later undo

    bool operator==(const UndoReport&) const = default;
};

using RemoveServer = std::function<std::expected<void, DomainError>(const std::string& server_id)>;

// Walks the batch's rows, last recorded first: a server whose stamp still matches is removed
// through `remove`, a changed one is kept and forgotten by the batch, a deleted one is only
// forgotten. The database lock is taken for each step and never while `remove` runs.
std::expected<UndoReport, DomainError> undo(SharedDatabase& db, std::string_view batch_id,
                                            const RemoveServer& remove);

}  // namespace klv::commands::servers::import_batch

template <>
struct klv::records::Schema<klv::commands::servers::import_batch::UndoReport> {
    using R = klv::commands::servers::import_batch::UndoReport;
    static constexpr std::string_view name = "ImportUndoReport";
    static constexpr auto fields = std::tuple{field("removed", &R::removed),
                                              field("kept", &R::kept), field("failed", &R::failed)};
};
