#pragma once
// Listing the audit log: the filter the page sends, its translation into one SQL condition with
// bound parameters, the page and count queries, and the commands `audit_log_list` and
// `audit_log_verify`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit_log/chain.hpp"
#include "audit_log/event.hpp"
#include "audit_log/writer.hpp"
#include "models/record.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::audit_log {

struct AuditQuery {
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::optional<std::string> action;
    std::optional<std::string> outcome;
    std::optional<std::string> server_id;
    std::optional<std::string> text;
    std::optional<std::uint32_t> offset;
    std::optional<std::uint32_t> limit;
};

}  // namespace klv::audit_log

// The page's filter as a command argument; members with other names are ignored.
template <>
struct klv::records::Schema<klv::audit_log::AuditQuery> {
    using R = klv::audit_log::AuditQuery;
    static constexpr std::string_view name = "AuditQuery";
    static constexpr auto fields = std::tuple{
        records::field("from", &R::from),           records::field("to", &R::to),
        records::field("action", &R::action),       records::field("outcome", &R::outcome),
        records::field("server_id", &R::server_id), records::field("text", &R::text),
        records::field("offset", &R::offset),       records::field("limit", &R::limit)};
};

namespace klv::audit_log {

// Reads the page's filter (JSON text); a member given twice is refused.
std::expected<AuditQuery, DomainError> read_query(std::string_view json_text);

struct FilterClause {
    std::string text;  // "" or " WHERE ..."
    std::vector<std::string> params;
};

std::optional<std::string> non_empty(const std::optional<std::string>& text);
std::expected<std::string, DomainError> parse_time(const std::string& field, std::string_view text);
std::expected<FilterClause, DomainError> filter_clause(const AuditQuery& query);
Result<std::uint64_t> count_matching(sqlite::Connection& c, const FilterClause& clause);
Result<std::vector<AuditEntry>> select(sqlite::Connection& c, const FilterClause& clause,
                                       std::uint64_t offset, std::uint64_t limit);

struct AuditPage {
    std::vector<AuditEntry> entries;
    std::uint64_t total = 0;
    std::uint32_t offset = 0;
    std::uint32_t limit = 0;
};
nlohmann::ordered_json to_json(const AuditPage& page);

}  // namespace klv::audit_log

namespace klv::commands::audit {

using audit_log::writer::Database;

std::expected<audit_log::AuditPage, DomainError> audit_log_list(
    Database db, const std::optional<audit_log::AuditQuery>& query);
std::expected<audit_log::chain::ChainReport, DomainError> audit_log_verify(Database db);

}  // namespace klv::commands::audit
