#include "operations/incidents/store.hpp"

#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit_log/text.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace klv::incidents {

namespace {

constexpr const char* kColumns =
    "id, title, status, severity, owner, owner_user_id, server_ids_json, source, source_ref, "
    "started_at, created_at, updated_at, mitigated_at, resolved_at, shared_org_id, shared_item_id";

template <class T>
Outcome<T> internal(Result<T> r) {
    if (!r) return std::unexpected(DomainError::internal(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

Result<std::vector<Incident>> list_rows(sqlite::Connection& c) {
    auto stmt = KLV_TRY(c.prepare(std::string("SELECT ") + kColumns +
                                  " FROM incidents ORDER BY status = 'resolved', updated_at DESC "
                                  "LIMIT 500"));
    std::vector<Incident> out;
    while (KLV_TRY(stmt.step()))
        out.push_back(row_to_incident(stmt));
    return out;
}

Result<std::optional<Incident>> get_row(sqlite::Connection& c, std::string_view id) {
    auto stmt =
        KLV_TRY(c.prepare(std::string("SELECT ") + kColumns + " FROM incidents WHERE id = ?1"));
    KLV_TRY(stmt.bind(1, id));
    if (!KLV_TRY(stmt.step())) return std::optional<Incident>();
    return std::optional<Incident>(row_to_incident(stmt));
}

Status save_row(sqlite::Connection& c, const Incident& i) {
    auto stmt = KLV_TRY(c.prepare(
        std::string("INSERT INTO incidents (") + kColumns +
        ")\n         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
        "         ON CONFLICT(id) DO UPDATE SET title=excluded.title, status=excluded.status,\n"
        "             severity=excluded.severity, owner=excluded.owner,\n"
        "             owner_user_id=excluded.owner_user_id, "
        "server_ids_json=excluded.server_ids_json,\n"
        "             updated_at=excluded.updated_at, mitigated_at=excluded.mitigated_at,\n"
        "             resolved_at=excluded.resolved_at, shared_org_id=excluded.shared_org_id,\n"
        "             shared_item_id=excluded.shared_item_id"));
    KLV_TRY(stmt.bind(1, i.id));
    KLV_TRY(stmt.bind(2, i.title));
    KLV_TRY(stmt.bind(3, i.status));
    KLV_TRY(stmt.bind(4, i.severity));
    KLV_TRY(stmt.bind(5, i.owner));
    KLV_TRY(stmt.bind(6, i.owner_user_id));
    KLV_TRY(stmt.bind(7, nlohmann::json(i.server_ids).dump()));
    KLV_TRY(stmt.bind(8, i.source));
    KLV_TRY(stmt.bind(9, i.source_ref));
    KLV_TRY(stmt.bind(10, i.started_at));
    KLV_TRY(stmt.bind(11, i.created_at));
    KLV_TRY(stmt.bind(12, i.updated_at));
    KLV_TRY(stmt.bind(13, i.mitigated_at));
    KLV_TRY(stmt.bind(14, i.resolved_at));
    KLV_TRY(stmt.bind(15, i.shared_org_id));
    KLV_TRY(stmt.bind(16, i.shared_item_id));
    return stmt.run();
}

Status delete_rows(sqlite::Connection& c, std::string_view id) {
    auto tx = KLV_TRY(sqlite::Transaction::begin(c));
    for (const char* sql : {"DELETE FROM incident_events WHERE incident_id = ?1",
                            "DELETE FROM incidents WHERE id = ?1"}) {
        auto stmt = KLV_TRY(c.prepare(sql));
        KLV_TRY(stmt.bind(1, id));
        KLV_TRY(stmt.run());
    }
    return tx.commit();
}

Result<std::optional<std::string>> name_row(sqlite::Connection& c, std::string_view server_id) {
    auto stmt = KLV_TRY(c.prepare("SELECT name FROM servers WHERE id = ?1"));
    KLV_TRY(stmt.bind(1, server_id));
    if (!KLV_TRY(stmt.step())) return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
}

std::vector<std::string> read_server_ids(std::string_view text) {
    const auto json = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> out;
    if (!json.is_array()) return out;
    for (const auto& v : json) {
        if (!v.is_string()) return {};
        out.push_back(v.get<std::string>());
    }
    return out;
}

std::unexpected<DomainError> refuse(std::string field, std::string_view message) {
    return std::unexpected(DomainError::validation(std::move(field), message));
}

}  // namespace

Incident row_to_incident(const sqlite::Statement& row) {
    Incident i;
    i.id = row.column_text(0);
    i.title = row.column_text(1);
    i.status = row.column_text(2);
    i.severity = row.column_text(3);
    i.owner = row.column_optional_text(4);
    i.owner_user_id = row.column_optional_text(5);
    i.server_ids = read_server_ids(row.column_view(6));
    i.source = row.column_text(7);
    i.source_ref = row.column_optional_text(8);
    i.started_at = row.column_text(9);
    i.created_at = row.column_text(10);
    i.updated_at = row.column_text(11);
    i.mitigated_at = row.column_optional_text(12);
    i.resolved_at = row.column_optional_text(13);
    i.shared_org_id = row.column_optional_text(14);
    i.shared_item_id = row.column_optional_text(15);
    return i;
}

Outcome<std::vector<Incident>> list(sqlite::Connection& c) {
    return internal(list_rows(c));
}

Outcome<Incident> get(sqlite::Connection& c, std::string_view id) {
    auto found = KLV_TRY(internal(get_row(c, id)));
    if (!found) return refuse("id", "no such incident");
    return std::move(*found);
}

Outcome<void> save(sqlite::Connection& c, const Incident& incident) {
    return internal(save_row(c, incident));
}

Outcome<void> delete_incident(sqlite::Connection& c, std::string_view id) {
    return internal(delete_rows(c, id));
}

Outcome<std::optional<std::string>> server_name(sqlite::Connection& c, std::string_view server_id) {
    return internal(name_row(c, server_id));
}

Outcome<std::string> validate_title(const std::string& title) {
    auto cleaned = audit_log::text::clean_text(title, kTitleLimit);
    if (!cleaned || cleaned->empty()) return refuse("title", "enter a title");
    return std::move(*cleaned);
}

Outcome<std::string> validate_severity(const std::string& severity) {
    for (const char* known : {"critical", "high", "medium", "low"})
        if (severity == known) return severity;
    return refuse("severity", "the severity must be critical, high, medium or low");
}

Outcome<std::pair<std::optional<std::string>, std::optional<std::string>>> validate_owner(
    const std::optional<std::string>& owner, const std::optional<std::string>& owner_user_id) {
    std::optional<std::string> name = audit_log::text::clean_text(owner, kOwnerLimit);
    if (name && name->empty()) name.reset();
    std::optional<std::string> id;
    if (owner_user_id) {
        const std::string_view trimmed = utf8::trim(*owner_user_id);
        if (!trimmed.empty()) id = std::string(trimmed);
    }
    if (!name && id) return refuse("owner", "an owner id needs the owner's name");
    if (id && !uuid::canonical(*id)) return refuse("owner_user_id", "the owner must be one of the organisation's people (an unknown id was given)");
    return std::pair{std::move(name), std::move(id)};
}

Outcome<std::vector<std::string>> validate_servers(sqlite::Connection& c,
                                                   const std::vector<std::string>& server_ids) {
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const auto& id : server_ids)
        if (seen.insert(id).second) ids.push_back(id);
    if (ids.empty()) return refuse("server_ids", "pick at least one server");
    if (ids.size() > kServerLimit)
        return refuse("server_ids",
                      fmt::format("an incident covers at most {} servers", kServerLimit));
    for (const auto& id : ids)
        if (!KLV_TRY(server_name(c, id))) return refuse("server_ids", "unknown server");
    return ids;
}

}  // namespace klv::incidents
