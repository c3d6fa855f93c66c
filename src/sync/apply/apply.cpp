#include "sync/apply/apply.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "inventory/identities.hpp"
#include "inventory/route.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/export.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_local {
namespace {

using namespace sync_items;
using sync_store::ItemKind;

Result<bool> exists(sqlite::Connection& c, std::string_view sql, std::string_view id) {
    auto q = KLV_TRY(c.prepare(sql));
    KLV_TRY(q.bind(1, id));
    return KLV_TRY(q.step());
}

Result<bool> row_exists(sqlite::Connection& c, ItemKind kind, std::string_view id) {
    switch (kind) {
        case ItemKind::SshKey:
            return true;
        case ItemKind::Identity:
            return exists(c, "SELECT 1 FROM identities WHERE id = ?1", id);
        case ItemKind::Server:
            return exists(c, "SELECT 1 FROM servers WHERE id = ?1", id);
        case ItemKind::Credential:
            return exists(c, "SELECT 1 FROM credentials WHERE server_id = ?1", id);
        case ItemKind::JumpHost:
            return exists(c, "SELECT 1 FROM jump_hosts WHERE server_id = ?1", id);
        case ItemKind::ServerRoute:
            return exists(c, "SELECT 1 FROM server_route_hops WHERE server_id = ?1", id);
        case ItemKind::Snippet:
            return exists(c, "SELECT 1 FROM command_snippets WHERE id = ?1", id);
        case ItemKind::Runbook:
            return exists(c, "SELECT 1 FROM runbooks WHERE id = ?1", id);
    }
    return false;
}

// Trailing white space removed, in place.
std::string_view trimmed(const vault_crypto::SecretString& s) {
    std::string_view v(s.data(), s.size());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\r' ||
                          v.back() == '\t' || v.back() == '\v' || v.back() == '\f'))
        v.remove_suffix(1);
    return v;
}

// Whether the local key reference names the same key as the incoming ssh_key reference.
Result<bool> same_key_ref(sqlite::Connection& c, const KeyRef& local, const KeyRef& incoming) {
    if (incoming.form != KeyRef::Form::SshKey) return false;
    if (local.form == KeyRef::Form::Path) return same_key_file(c, local.value, incoming.value);
    if (local.value == incoming.value) return true;
    auto path = KLV_TRY(live_local(c, local.value));
    if (!path) return false;
    return same_key_file(c, *path, incoming.value);
}

Result<bool> same_server(sqlite::Connection& c, ServerData local, ServerData incoming) {
    local.identity = incoming.identity;
    local.options_rev = incoming.options_rev;
    keep_unknown_to_writer(incoming, local.ssh_options, local.console_options);
    if (!incoming.ssh_options) local.ssh_options.reset();
    if (!incoming.console_options) local.console_options.reset();
    if (!incoming.appearance) local.appearance.reset();
    if (!incoming.monitoring_links) local.monitoring_links.reset();
    if (local.key && incoming.key && KLV_TRY(same_key_ref(c, *local.key, *incoming.key)))
        local.key = incoming.key;
    return local == incoming;
}

// Equal, not equal, or (none) no verdict because the incoming key is not here yet.
Result<std::optional<bool>> same_identity(ApplyContext& ctx, const identities::Identity& local,
                                          const IdentityData& incoming) {
    auto& c = ctx.c;
    const bool local_has_key = local.private_key_path && !local.private_key_path->empty();
    bool equal = true;
    if (!incoming.key) {
        equal = !local_has_key;
    } else {
        auto path = KLV_TRY(resolve_key(c, *incoming.key));
        if (!path) return std::nullopt;
        if (!local_has_key)
            equal = false;
        else
            equal = *local.private_key_path == *path ||
                    (incoming.key->form == KeyRef::Form::SshKey &&
                     KLV_TRY(same_key_file(c, *local.private_key_path, incoming.key->value)));
    }
    equal = equal && local.username == incoming.username && local.auth_type == incoming.auth_type;
    // Without reads the password is left out and the fields above decide, so that a change of
    // user name or key made here is never lost without a copy.
    if (local.auth_type != "password" || !ctx.reads) return equal;
    auto at = ctx.reads->find("identity::" + local.id);
    if (at == ctx.reads->end() || at->second.state == KeyringRead::State::Unreadable)
        return std::unexpected(DeviceError::wrap(Error(std::string(kIdentityPasswordUnread))));
    if (at->second.state == KeyringRead::State::Present)
        return equal && incoming.password && *incoming.password == at->second.password.view();
    return equal;
}

// Step 4: whether the local record equals the incoming one; none: no verdict (treated as equal).
Result<bool> local_equals(ApplyContext& ctx, ItemKind kind, std::string_view local_id,
                          const ItemPlaintext& item) {
    auto& c = ctx.c;
    if (item.tombstone()) return false;
    switch (kind) {
        case ItemKind::Identity: {
            auto local = KLV_TRY(identities::get(c, local_id));
            if (!local) return true;
            auto same = KLV_TRY(same_identity(ctx, *local, *item.get<IdentityData>()));
            return same.value_or(true);
        }
        case ItemKind::Server: {
            auto local = KLV_TRY(export_server(c, local_id));
            if (!local) return false;
            return same_server(c, *local->item.get<ServerData>(), *item.get<ServerData>());
        }
        case ItemKind::Snippet: {
            auto local = KLV_TRY(export_snippet(c, local_id));
            if (!local) return false;
            const auto& l = *local->item.get<SnippetData>();
            const auto& i = *item.get<SnippetData>();
            return l.label == i.label && l.command == i.command && l.tags == i.tags;
        }
        case ItemKind::Runbook: {
            auto local = KLV_TRY(export_runbook(c, local_id));
            if (!local) return false;
            const auto& l = *local->item.get<RunbookData>();
            const auto& i = *item.get<RunbookData>();
            return l.name == i.name && l.description == i.description &&
                   l.content_yaml == i.content_yaml && l.versions == i.versions;
        }
        default:
            return false;
    }
}

// Step 5: whether a dependent record of the server conflicts with an unpushed local one.
Result<bool> dependent_conflicts(ApplyContext& ctx, std::string_view server_id,
                                 const ItemPlaintext& item) {
    auto& c = ctx.c;
    if (const auto* cred = item.get<CredentialData>()) {
        if (!ctx.reads) return true;
        auto at = ctx.reads->find(server_id);
        if (at == ctx.reads->end()) return true;
        if (at->second.state == KeyringRead::State::Missing) return false;
        if (at->second.state == KeyringRead::State::Present)
            return at->second.password.view() != cred->password;
        return true;
    }
    if (const auto* jump = item.get<JumpHostData>()) {
        auto local = KLV_TRY(jump_host::get(c, server_id));
        auto path = KLV_TRY(resolve_key(c, jump->key));
        if (!local || !path) return false;
        return !KLV_TRY(same_route(c, *local, *jump, *path));
    }
    const auto& route = *item.get<RouteData>();
    for (const auto& hop : route.hops)
        if (!KLV_TRY(live_local(c, hop))) return false;
    auto hops = KLV_TRY(route_hop_items(c, server_id));
    return !hops || *hops != route.hops;
}

Result<ApplyOutcome> delete_local(ApplyContext& ctx, ItemKind kind, const std::string& id,
                                  SideEffects& effects, bool copied) {
    auto& c = ctx.c;
    Applied out;
    out.conflict_copy = copied;
    switch (kind) {
        case ItemKind::SshKey:
            effects.defer(Deferred::Kind::KeyFile, id);
            break;
        case ItemKind::Identity:
            KLV_TRY(identities::delete_rows(c, id));
            effects.delete_secret("identity::" + id);
            break;
        case ItemKind::Server:
            out.tunnels_to_stop = KLV_TRY(database::tunnel_ids_for_server(c, id));
            KLV_TRY(release_borrowed(c, id, effects));
            effects.forget_proxy_of(c, id);
            KLV_TRY(database::delete_server_rows(c, id));
            effects.defer(Deferred::Kind::ServerEntry, id);
            break;
        case ItemKind::Credential:
            KLV_TRY(release_borrowed(c, id, effects));
            KLV_TRY(database::execute(c, "DELETE FROM credentials WHERE server_id = ?1", {id}));
            effects.defer(Deferred::Kind::ServerEntry, id);
            break;
        case ItemKind::JumpHost:
            KLV_TRY(jump_host::remove(c, id));
            break;
        case ItemKind::ServerRoute:
            KLV_TRY(route::clear(c, id));
            break;
        case ItemKind::Snippet:
            KLV_TRY(database::delete_command_snippet(c, id));
            break;
        case ItemKind::Runbook:
            if (KLV_TRY(database::execute(c, "DELETE FROM runbooks WHERE id = ?1 AND builtin = 0",
                                          {id})) > 0)
                KLV_TRY(runbook_versions::delete_for(c, id));
            break;
    }
    return out;
}

}  // namespace

Result<ApplyOutcome> apply(ApplyContext& ctx, std::string_view item_id, const ItemPlaintext& item,
                           SideEffects& effects) {
    auto& c = ctx.c;
    const ItemKind kind = item.kind;
    // 1. The mapping.
    auto m = KLV_TRY(sync_store::mapping(c, item_id));
    if (m && m->kind != kind) return fail(std::string(kKindMismatch));
    std::optional<std::string> local = m && !m->deleted ? m->local_id : std::nullopt;
    bool changed = m && m->dirty;
    // 2. A held version whose row was deleted here meanwhile.
    if (m && m->pending && local && !item.tombstone() && !KLV_TRY(row_exists(c, kind, *local)))
        return Gone{};
    // 3. An unmapped row already holding the same record.
    if (!local && !item.tombstone() && (!m || m->pending)) {
        if (auto found = KLV_TRY(matching_local_row(c, *item.data))) {
            local = std::move(found);
            changed = true;
        }
    }
    bool copied = false;
    bool decided = false;
    // 4. A local edit the item would overwrite.
    if (local && changed) {
        if (!KLV_TRY(local_equals(ctx, kind, *local, item)) &&
            KLV_TRY(conflict_copy(c, ctx.reads, kind, *local, effects))) {
            if (kind == ItemKind::Server) KLV_TRY(drop_unsynced_own(c, *local, effects));
            copied = true;
            decided = true;
        }
    }
    // 5. The server's dependent records.
    if (!decided && !item.tombstone() &&
        (kind == ItemKind::Credential || kind == ItemKind::JumpHost ||
         kind == ItemKind::ServerRoute)) {
        std::string server_item;
        if (const auto* cred = item.get<CredentialData>()) server_item = cred->server;
        if (const auto* jump = item.get<JumpHostData>()) server_item = jump->server;
        if (const auto* route = item.get<RouteData>()) server_item = route->server;
        auto server_id = KLV_TRY(live_local(c, server_item));
        if (server_id && KLV_TRY(unpushed(c, kind, *server_id)) &&
            KLV_TRY(dependent_conflicts(ctx, *server_id, item)) &&
            KLV_TRY(conflict_copy(c, ctx.reads, ItemKind::Server, *server_id, effects))) {
            KLV_TRY(drop_unsynced_own(c, *server_id, effects));
            copied = true;
        }
    }
    // 6. A tombstone.
    if (item.tombstone()) {
        if (!local) {
            Applied out;
            out.conflict_copy = copied;
            return out;
        }
        return delete_local(ctx, kind, *local, effects, copied);
    }
    // 7. The write.
    auto written = KLV_TRY(upsert_local(ctx, item_id, local, item, effects));
    if (auto* a = std::get_if<Applied>(&written)) a->conflict_copy = copied;
    return written;
}

// Each candidate row looks up its own mapping through the (local_table, local_id) index: a
// NOT IN list of every mapped id would be built again for each pulled item, which made the first
// pull of a large vault quadratic. "+id" keeps SQLite from walking the id index in order and
// fetching every row through it: a plain scan, then the few matches sorted, is three times faster.
Result<std::optional<std::string>> matching_local_row(sqlite::Connection& c, const ItemData& data) {
    auto first =
        [&](std::string_view sql,
            std::initializer_list<std::string_view> params) -> Result<std::optional<std::string>> {
        auto q = KLV_TRY(c.prepare(sql));
        int i = 0;
        for (auto p : params)
            KLV_TRY(q.bind(++i, p));
        if (!KLV_TRY(q.step())) return std::nullopt;
        return KLV_TRY(q.row().text("id"));
    };
    if (const auto* s = std::get_if<ServerData>(&data)) {
        auto q = KLV_TRY(c.prepare(
            "SELECT id FROM servers WHERE org_grant_id IS NULL AND name = ?1 AND host = ?2 AND "
            "port = ?3 AND username = ?4 AND NOT EXISTS (SELECT 1 FROM sync_items WHERE "
            "local_table = 'servers' AND local_id = servers.id) ORDER BY +id LIMIT 1"));
        KLV_TRY(q.bind(1, s->name));
        KLV_TRY(q.bind(2, s->host));
        KLV_TRY(q.bind(3, static_cast<std::int64_t>(s->port)));
        KLV_TRY(q.bind(4, s->username));
        if (!KLV_TRY(q.step())) return std::nullopt;
        return KLV_TRY(q.row().text("id"));
    }
    if (const auto* i = std::get_if<IdentityData>(&data))
        return first(
            "SELECT id FROM identities WHERE name = ?1 AND username = ?2 AND auth_type = ?3 AND "
            "NOT EXISTS (SELECT 1 FROM sync_items WHERE local_table = 'identities' AND local_id = "
            "identities.id) ORDER BY +id LIMIT 1",
            {i->name, i->username, i->auth_type});
    if (const auto* s = std::get_if<SnippetData>(&data))
        return first(
            "SELECT id FROM command_snippets WHERE label = ?1 AND command = ?2 AND NOT EXISTS "
            "(SELECT 1 FROM sync_items WHERE local_table = 'command_snippets' AND local_id = "
            "command_snippets.id) ORDER BY +id LIMIT 1",
            {s->label, s->command});
    if (const auto* r = std::get_if<RunbookData>(&data))
        return first(
            "SELECT id FROM runbooks WHERE builtin = 0 AND name = ?1 AND content_yaml = ?2 AND "
            "NOT EXISTS (SELECT 1 FROM sync_items WHERE local_table = 'runbooks' AND local_id = "
            "runbooks.id) ORDER BY +id LIMIT 1",
            {r->name, r->content_yaml});
    return std::nullopt;
}

Result<bool> same_key_file(sqlite::Connection& c, std::string_view path,
                           std::string_view key_item) {
    auto other = KLV_TRY(live_local(c, key_item));
    if (!other) return false;
    auto a = sync_keys::read_key_file(std::filesystem::path(std::string(path)));
    auto b = sync_keys::read_key_file(std::filesystem::path(*other));
    const bool same = a && b && trimmed(*a) == trimmed(*b);
    if (a) vault_crypto::wipe(a->data(), a->size());
    if (b) vault_crypto::wipe(b->data(), b->size());
    return same;
}

Result<bool> same_route(sqlite::Connection& c, const jump_host::JumpHostConfig& local,
                        const JumpHostData& incoming, std::string_view incoming_key_path) {
    if (local.host != incoming.host || local.port != incoming.port ||
        local.username != incoming.username)
        return false;
    if (local.private_key_path == incoming_key_path) return true;
    return incoming.key.form == KeyRef::Form::SshKey &&
           same_key_file(c, local.private_key_path, incoming.key.value);
}

Result<std::optional<std::vector<std::string>>> route_hop_items(sqlite::Connection& c,
                                                                std::string_view server_id) {
    std::vector<std::string> items;
    for (const auto& hop : KLV_TRY(route::hop_ids(c, server_id))) {
        auto item = KLV_TRY(server_item_id(c, hop));
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

}  // namespace klv::sync_local
