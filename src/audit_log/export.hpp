#pragma once
// Exporting the audit log, or a filtered part of it, as a private CSV or JSON file that carries
// the chain head; every export attempt is itself audited.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit_log/chain.hpp"
#include "audit_log/query.hpp"

namespace klv::audit_log {

inline constexpr std::uint64_t kExportLimit = 50000;

chain::ChainPoint chain_head_of(const chain::ChainState& state);
Result<chain::ChainPoint> chain_head(sqlite::Connection& c);
// The whole file text; `format` is "csv" or "json".
std::string render(const std::vector<AuditEntry>& rows, std::string_view format,
                   const chain::ChainPoint& head);

namespace export_file {
// Creates or replaces the file with mode 0600 in one step (files::write_file_atomically: a failed
// write leaves an older export as it was), never through a link and never over anything but a
// regular file.
Status write_private_file(const std::filesystem::path& path, std::string_view bytes);
}  // namespace export_file

struct AuditExportResult {
    std::uint64_t written = 0;
    std::uint64_t total = 0;
    bool truncated = false;
};
nlohmann::ordered_json to_json(const AuditExportResult& result);

}  // namespace klv::audit_log

namespace klv::commands::audit {

struct ExportArgs {
    std::string path;
    std::string format;
    std::optional<audit_log::AuditQuery> query;
};

std::expected<audit_log::AuditExportResult, DomainError> audit_log_export(Database db,
                                                                          const ExportArgs& args);

}  // namespace klv::commands::audit
