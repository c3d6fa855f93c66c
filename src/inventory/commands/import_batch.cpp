#include "inventory/commands/import_batch.hpp"

#include <utility>

#include "base/try.hpp"
#include "store/sqlite.hpp"

namespace klv::commands::servers::import_batch {

namespace {

constexpr std::string_view kStampSql =
    "SELECT s.updated_at || '|' || COALESCE((SELECT MAX(h.updated_at) FROM server_route_hops h "
    "WHERE h.server_id = s.id), '')\n"
    "       || '|' || (SELECT COUNT(*) FROM tunnels t WHERE t.server_id = s.id)\n"
    "       || '|' || (SELECT COUNT(*) FROM alert_rules a WHERE a.server_id = s.id)\n"
    "FROM servers s WHERE s.id = ?1";

std::unexpected<DomainError> internal(const Error& e) {
    return std::unexpected(DomainError::internal(e));
}

Result<std::optional<std::string>> stamp_with(sqlite::Statement& st, std::string_view id) {
    KLV_TRY(st.reset());
    KLV_TRY(st.bind(1, id));
    if (!KLV_TRY(st.step())) return std::optional<std::string>();
    return std::optional<std::string>(st.column_text(0));
}

Status forget_row(database::Connection& c, std::string_view batch_id, std::string_view server_id) {
    auto st = KLV_TRY(
        c.prepare("DELETE FROM import_batch_servers WHERE batch_id = ?1 AND server_id = ?2"));
    KLV_TRY(st.bind(1, batch_id));
    KLV_TRY(st.bind(2, server_id));
    return st.run();
}

}  // namespace

Result<std::optional<std::string>> stamp(database::Connection& c, std::string_view server_id) {
    auto st = KLV_TRY(c.prepare(kStampSql));
    return stamp_with(st, server_id);
}

std::expected<Recorded, DomainError> record(SharedDatabase& db, std::string_view batch_id,
                                            const std::vector<std::string>& server_ids) {
    if (server_ids.empty() || server_ids.size() > kMaxServers)
        return std::unexpected(
            DomainError::validation("server_ids", "an import records 1 to 4000 servers"));
    auto c = db.lock();
    auto stored = [&]() -> Result<std::size_t> {
        auto tx = KLV_TRY(sqlite::Transaction::begin(*c));
        KLV_TRY(c->exec(
            "DELETE FROM import_batch_servers WHERE server_id NOT IN (SELECT id FROM servers)"));
        auto stamp_st = KLV_TRY(c->prepare(kStampSql));
        auto insert = KLV_TRY(
            c->prepare("INSERT INTO import_batch_servers (batch_id, position, server_id, stamp) "
                       "VALUES (?1, ?2, ?3, ?4)"));
        std::size_t count = 0;
        for (std::size_t i = 0; i < server_ids.size(); ++i) {
            auto current = KLV_TRY(stamp_with(stamp_st, server_ids[i]));
            if (!current) continue;
            KLV_TRY(insert.reset());
            KLV_TRY(insert.bind(1, batch_id));
            KLV_TRY(insert.bind(2, static_cast<std::int64_t>(i)));
            KLV_TRY(insert.bind(3, server_ids[i]));
            KLV_TRY(insert.bind(4, *current));
            KLV_TRY(insert.run());
            ++count;
        }
        KLV_TRY(tx.commit());
        return count;
    }();
    if (!stored) return internal(stored.error());
    return Recorded{std::string(batch_id), *stored};
}

std::expected<UndoReport, DomainError> undo(SharedDatabase& db, std::string_view batch_id,
                                            const RemoveServer& remove) {
    std::vector<std::pair<std::string, std::string>> rows;
    {
        auto c = db.lock();
        auto read = [&]() -> Status {
            auto st = KLV_TRY(
                c->prepare("SELECT server_id, stamp FROM import_batch_servers WHERE batch_id = ?1 "
                           "ORDER BY position DESC"));
            KLV_TRY(st.bind(1, batch_id));
            while (KLV_TRY(st.step()))
                rows.emplace_back(st.column_text(0), st.column_text(1));
            return {};
        }();
        if (!read) return internal(read.error());
    }
    if (rows.empty())
        return std::unexpected(DomainError::validation(
            "batch", "Nothing is left to undo: this import was undone already."));

    UndoReport report;
    for (const auto& [server_id, recorded] : rows) {
        Result<std::optional<std::string>> current = std::optional<std::string>();
        {
            auto c = db.lock();
            current = stamp(*c, server_id);
        }
        if (!current) return internal(current.error());
        bool forget = true;
        if (*current && **current == recorded) {
            if (remove(server_id)) {
                ++report.removed;
            } else {
                ++report.failed;
                forget = false;  // a later undo of the batch tries it again
            }
        } else if (*current) {
            ++report.kept;
        }
        if (forget) {
            auto c = db.lock();
            if (auto st = forget_row(*c, batch_id, server_id); !st) return internal(st.error());
        }
    }
    return report;
}

}  // namespace klv::commands::servers::import_batch
