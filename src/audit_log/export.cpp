#include "audit_log/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "audit_log/outcome.hpp"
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
    int fd = ::open(path.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // A FIFO without a reader refuses a non-blocking open for writing.
    if (fd < 0 && errno == ENXIO) return fail("export target is not a regular file");
    if (fd < 0) return std::unexpected(Error::from_errno("could not open the export file", errno));
    auto close_with = [&](Status st) -> Status {
        if (::close(fd) != 0 && st)
            return std::unexpected(Error::from_errno("could not close the export file", errno));
        return st;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return close_with(
            std::unexpected(Error::from_errno("could not inspect the export file", errno)));
    if (!S_ISREG(st.st_mode)) return close_with(fail("export target is not a regular file"));
    int rc;
    do {
        rc = ::fchmod(fd, 0600);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return close_with(
            std::unexpected(Error::from_errno("could not restrict the export file", errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_with(
                std::unexpected(Error::from_errno("could not write the export file", errno)));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        return close_with(
            std::unexpected(Error::from_errno("could not flush the export file", errno)));
    return close_with({});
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
