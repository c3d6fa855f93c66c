#include "sync/local/export.hpp"

#include <utility>
#include <vector>

#include "base/try.hpp"
#include "models/record.hpp"
#include "models/ssh_options.hpp"
#include "runbooks/reader.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "sync/store/identity_gate.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_local {

using sync_items::KeyRef;
using sync_store::ItemKind;

namespace {

// A JSON column that does not read as a list of strings is an empty list.
std::vector<std::string> string_list(std::string_view text) {
    auto list = records::read<std::vector<std::string>>(text);
    return list ? std::move(*list) : std::vector<std::string>{};
}

// An optional record column: NULL or text that does not read is none.
template <class T>
Result<std::optional<T>> record_column(const sqlite::Row& row, std::string_view column) {
    const int index = KLV_TRY(row.index(column));
    auto text = KLV_TRY(row.optional_view_at(index, column));
    if (!text) return std::optional<T>{};
    auto value = records::read<T>(*text);
    if (!value) return std::optional<T>{};
    return std::optional<T>(std::move(*value));
}

// Options that name a proxy kind or a password manager this version does not know travel not
// at all: the other device could not keep them either.
bool shareable(const models::SshOptions& options) {
    if (options.proxy && options.proxy->kind == models::ProxyKind::unsupported) return false;
    if (options.external_password &&
        options.external_password->manager == models::SecretManager::unsupported)
        return false;
    return true;
}

// The identity link while identities are shared: to the identity's item once the service has
// accepted it, "no identity" for a server without one, else nothing said.
Result<std::optional<sync_items::IdentityLink>> identity_link(
    Connection& c, const std::optional<std::string>& identity_id) {
    if (!sync_capabilities::load(c).shared) return std::optional<sync_items::IdentityLink>{};
    if (!identity_id) return std::optional<sync_items::IdentityLink>(sync_items::IdentityLink{});
    auto m = KLV_TRY(sync_store::mapping_for_local(c, ItemKind::Identity, *identity_id));
    if (!m || m->deleted || m->revision == 0) return std::optional<sync_items::IdentityLink>{};
    return std::optional<sync_items::IdentityLink>(sync_items::IdentityLink{m->item_id});
}

}  // namespace

LiveItem live_item(sync_items::ItemData data, std::string updated_at) {
    const ItemKind kind = sync_items::kind_of(data);
    return LiveItem{sync_items::ItemPlaintext{kind, std::move(data)}, std::move(updated_at)};
}

Result<std::optional<LiveItem>> export_server(Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(c.prepare("SELECT * FROM servers WHERE id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (!KLV_TRY(q.step())) return std::optional<LiveItem>{};
    const sqlite::Row row = q.row();
    sync_items::ServerData s;
    s.name = KLV_TRY(row.text("name"));
    s.host = KLV_TRY(row.text("host"));
    s.port = KLV_TRY(row.port("port"));
    s.ftp_port = KLV_TRY(row.optional_port("ftp_port"));
    s.rdp_port = KLV_TRY(row.optional_port("rdp_port"));
    s.vnc_port = KLV_TRY(row.optional_port("vnc_port"));
    s.anydesk_id = KLV_TRY(row.optional_text("anydesk_id"));
    s.username = KLV_TRY(row.text("username"));
    s.protocols = string_list(KLV_TRY(row.text("protocols_json")));
    s.auth_type = KLV_TRY(row.text("auth_type"));
    const auto key_path = KLV_TRY(row.optional_text("private_key_path"));
    s.tags = string_list(KLV_TRY(row.text("tags_json")));
    s.group_name = KLV_TRY(row.optional_text("group_name"));
    s.environment = KLV_TRY(row.text("environment"));
    s.notes = KLV_TRY(row.optional_text("notes"));
    s.ssh_options = KLV_TRY(record_column<models::SshOptions>(row, "ssh_options_json"));
    if (s.ssh_options && !shareable(*s.ssh_options)) s.ssh_options.reset();
    s.console_options = KLV_TRY(record_column<models::ConsoleOptions>(row, "console_options_json"));
    s.appearance = KLV_TRY(record_column<models::ServerAppearance>(row, "appearance_json"));
    s.monitoring_links =
        KLV_TRY(record_column<models::MonitoringLinks>(row, "monitoring_links_json"));
    const auto identity_id = KLV_TRY(row.optional_text("identity_id"));
    std::string stamp = KLV_TRY(row.text("updated_at"));
    s.options_rev = sync_items::kServerOptionsRev;
    if (key_path && !key_path->empty()) s.key = KLV_TRY(key_ref(c, *key_path));
    s.identity = KLV_TRY(identity_link(c, identity_id));
    return std::optional<LiveItem>(live_item(std::move(s), std::move(stamp)));
}

Result<std::optional<LiveItem>> export_snippet(Connection& c, std::string_view snippet_id) {
    auto q = KLV_TRY(c.prepare(
        "SELECT label, command, tags_json, updated_at FROM command_snippets WHERE id = ?1"));
    KLV_TRY(q.bind(1, snippet_id));
    if (!KLV_TRY(q.step())) return std::optional<LiveItem>{};
    const sqlite::Row row = q.row();
    sync_items::SnippetData s;
    s.label = KLV_TRY(row.text("label"));
    s.command = KLV_TRY(row.text("command"));
    s.tags = string_list(KLV_TRY(row.text("tags_json")));
    std::string stamp = KLV_TRY(row.text("updated_at"));
    return std::optional<LiveItem>(live_item(std::move(s), std::move(stamp)));
}

Result<std::optional<LiveItem>> export_runbook(Connection& c, std::string_view runbook_id) {
    auto q = KLV_TRY(c.prepare(
        "SELECT name, description, content_yaml, updated_at FROM runbooks WHERE id = ?1 AND "
        "builtin = 0"));
    KLV_TRY(q.bind(1, runbook_id));
    if (!KLV_TRY(q.step())) return std::optional<LiveItem>{};
    const sqlite::Row row = q.row();
    sync_items::RunbookData r;
    r.name = KLV_TRY(row.text("name"));
    r.description = KLV_TRY(row.text("description"));
    r.content_yaml = KLV_TRY(row.text("content_yaml"));
    std::string stamp = KLV_TRY(row.text("updated_at"));
    return std::optional<LiveItem>(live_item(std::move(r), std::move(stamp)));
}

Result<KeyRef> key_ref(Connection& c, std::string_view key_path) {
    auto m = KLV_TRY(sync_store::mapping_for_local(c, ItemKind::SshKey, key_path));
    if (m && !m->deleted) return KeyRef{KeyRef::Form::SshKey, m->item_id};
    return KeyRef{KeyRef::Form::Path, std::string(key_path)};
}

Result<std::optional<std::string>> server_item_id(Connection& c, std::string_view server_id) {
    auto m = KLV_TRY(sync_store::mapping_for_local(c, ItemKind::Server, server_id));
    if (!m || m->deleted) return std::optional<std::string>{};
    return std::optional<std::string>(m->item_id);
}

Result<std::optional<std::string>> updated_at(Connection& c, UpdatedRow row, std::string_view id) {
    std::string_view sql;
    switch (row) {
        case UpdatedRow::JumpHost:
            sql = "SELECT updated_at FROM jump_hosts WHERE server_id = ?1 LIMIT 1";
            break;
        case UpdatedRow::Server:
            sql = "SELECT updated_at FROM servers WHERE id = ?1 LIMIT 1";
            break;
        case UpdatedRow::Runbook:
            sql = "SELECT updated_at FROM runbooks WHERE id = ?1 LIMIT 1";
            break;
    }
    auto q = KLV_TRY(c.prepare(sql));
    KLV_TRY(q.bind(1, id));
    if (!KLV_TRY(q.step())) return std::optional<std::string>{};
    return std::optional<std::string>(KLV_TRY(q.row().text("updated_at")));
}

Result<std::optional<std::string>> route_updated_at(Connection& c, std::string_view server_id) {
    auto q = KLV_TRY(c.prepare(
        "SELECT MAX(updated_at) AS updated_at FROM server_route_hops WHERE server_id = ?1"));
    KLV_TRY(q.bind(1, server_id));
    if (!KLV_TRY(q.step())) return std::optional<std::string>{};
    return q.row().optional_text("updated_at");
}

Result<bool> still_has_credential(Connection& c, std::string_view server_id) {
    return KLV_TRY(database::credential_ref(c, server_id)).has_value();
}

Result<std::string> password_entry(Connection& c, std::string_view server_id) {
    auto ref = KLV_TRY(database::credential_ref(c, server_id));
    if (ref) return std::move(*ref);
    return "server::" + std::string(server_id);
}

std::uint8_t item_version(const sync_items::ItemPlaintext& item) {
    const auto* runbook = item.get<sync_items::RunbookData>();
    return runbook && runbook_runner::uses_step_rules(runbook->content_yaml) ? 2 : 1;
}

}  // namespace klv::sync_local
