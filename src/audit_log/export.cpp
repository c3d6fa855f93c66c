#include "audit_log/export.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "audit_log/outcome.hpp"
#include "base/files.hpp"
#include "os/user_paths.hpp"
#include "policy/effective.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::audit_log {

namespace {

std::string csv_cell(std::string_view cell) {
    std::string out = "\"";
    if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' ||
                          cell[0] == '\t' || cell[0] == '\r'))
        out += '\'';
    for (char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string opt(const std::optional<std::string>& s) {
    return s.value_or("");
}

}  // namespace

chain::ChainPoint chain_head_of(const chain::ChainState& state) {
    return state.head;
}

Result<chain::ChainPoint> chain_head(sqlite::Connection& c) {
    auto st = chain::state(c);
    if (!st) return std::unexpected(st.error());
    return st->head;
}

std::string render(const std::vector<AuditEntry>& rows, std::string_view format,
                   const chain::ChainPoint& head) {
    if (format == "csv") {
        std::string out =
            "occurred_at,action,outcome,count,server_id,target,detail,seq,hash,chain_head\n";
        bool first = true;
        for (const AuditEntry& e : rows) {
            const std::string cells[] = {
                e.occurred_at,
                e.action,
                e.outcome,
                std::to_string(e.count),
                opt(e.server_id),
                opt(e.target),
                opt(e.detail),
                e.seq ? std::to_string(*e.seq) : std::string(),
                opt(e.hash),
                first ? fmt::format("{}:{}", head.seq, head.hash) : std::string()};
            first = false;
            for (std::size_t i = 0; i < std::size(cells); ++i) {
                if (i) out += ',';
                out += csv_cell(cells[i]);
            }
            out += '\n';
        }
        return out;
    }
    // Keys in ascending order at every level, two-space indentation.
    nlohmann::json doc;
    doc["chain_head"] = {{"hash", head.hash}, {"seq", head.seq}};
    doc["entries"] = nlohmann::json::array();
    auto o = [](const std::optional<std::string>& s) {
        return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
    };
    for (const AuditEntry& e : rows)
        doc["entries"].push_back({{"action", e.action},
                                  {"count", e.count},
                                  {"detail", o(e.detail)},
                                  {"hash", o(e.hash)},
                                  {"id", e.id},
                                  {"occurred_at", e.occurred_at},
                                  {"outcome", e.outcome},
                                  {"seq", e.seq ? nlohmann::json(*e.seq) : nlohmann::json(nullptr)},
                                  {"server_id", o(e.server_id)},
                                  {"target", o(e.target)}});
    return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace export_file {

Status write_private_file(const std::filesystem::path& path, std::string_view bytes) {
    // Only a regular file is replaced: never a link, a FIFO or a device that is in the way.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return fail("export target is not a regular file");
    } else if (errno != ENOENT) {
        return std::unexpected(Error::from_errno("could not inspect the export file", errno));
    }
    // In one step, so that a failed export leaves an older one at the path as it was.
    if (auto written = files::write_file_atomically(path, bytes, 0600); !written)
        return std::unexpected(written.error().context("could not write the export file"));
    return {};
}

}  // namespace export_file

nlohmann::ordered_json to_json(const AuditExportResult& r) {
    nlohmann::ordered_json j;
    j["written"] = r.written;
    j["total"] = r.total;
    j["truncated"] = r.truncated;
    return j;
}

}  // namespace klv::audit_log

namespace klv::commands::audit {

using namespace klv::audit_log;

namespace {

std::expected<AuditExportResult, DomainError> run_export(Database db, const ExportArgs& args) {
    if (args.format != "csv" && args.format != "json")
        return std::unexpected(
            DomainError::validation("format", "export format must be csv or json"));
    auto checked = user_paths::checked_path(args.path, std::vector<std::string>{args.format},
                                            user_paths::Access::write);
    if (!checked) return std::unexpected(DomainError::validation("path", checked.error()));

    std::vector<AuditEntry> rows;
    std::uint64_t total = 0;
    chain::ChainPoint head;
    {
        redaction::wait_for_preload();
        std::lock_guard lock(*db.mutex);
        sqlite::Connection& c = *db.connection;
        if (auto allowed = policy::require_policy(c, "data.diagnostic_export"); !allowed)
            return std::unexpected(allowed.error());
        auto clause = filter_clause(args.query.value_or(AuditQuery{}));
        if (!clause) return std::unexpected(clause.error());
        auto selected = select(c, *clause, 0, kExportLimit);
        if (!selected) return std::unexpected(DomainError::internal(selected.error()));
        rows = std::move(*selected);
        auto counted = count_matching(c, *clause);
        if (!counted) return std::unexpected(DomainError::internal(counted.error()));
        total = *counted;
        auto h = chain_head(c);
        if (!h) return std::unexpected(DomainError::internal(h.error()));
        head = std::move(*h);
    }
    std::string text = redaction::redact(render(rows, args.format, head));
    if (auto st = export_file::write_private_file(*checked, text); !st)
        return std::unexpected(DomainError::internal(st.error()));
    return AuditExportResult{rows.size(), total, rows.size() < total};
}

}  // namespace

std::expected<AuditExportResult, DomainError> audit_log_export(Database db,
                                                               const ExportArgs& args) {
    AuditEvent event =
        AuditEvent(AuditAction::kAuditExport).with_target(args.path).with_detail(args.format);
    return observe(std::move(event), run_export(db, args));
}

}  // namespace klv::commands::audit
