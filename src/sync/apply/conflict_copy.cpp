#include "sync/apply/conflict_copy.hpp"

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/identities.hpp"
#include "inventory/jump_host.hpp"
#include "inventory/route.hpp"
#include "models/server.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "sync/local/export.hpp"
#include "sync/local/password_sharing.hpp"

namespace klv::sync_local {
namespace {

using sync_store::ItemKind;

Result<bool> copy_server(sqlite::Connection& c, std::string_view source_id, SideEffects& effects) {
    if (effects.copied(source_id)) return false;
    std::optional<models::Server> source;
    for (auto& s : KLV_TRY(database::list_servers(c)))
        if (s.id == source_id) {
            source = std::move(s);
            break;
        }
    if (!source) return false;
    const std::string id = uuid_v4();
    models::ServerInput in;
    in.id = id;
    in.name = with_suffix(source->name, std::nullopt);
    in.host = source->host;
    in.port = source->port;
    in.ftp_port = source->ftp_port;
    in.rdp_port = source->rdp_port;
    in.vnc_port = source->vnc_port;
    in.anydesk_id = source->anydesk_id;
    in.username = source->username;
    in.protocols = source->protocols;
    in.auth_type = source->auth_type;
    in.private_key_path = source->private_key_path;
    in.tags = source->tags;
    in.group_name = source->group_name;
    in.environment = source->environment;
    in.notes = source->notes;
    in.ssh_options = source->ssh_options;
    in.console_options = source->console_options;
    in.appearance = source->appearance;
    in.monitoring_links = source->monitoring_links;
    KLV_TRY(database::upsert_server(c, in));
    if (auto entry = KLV_TRY(credential_ref(c, source_id))) {
        KLV_TRY(database::record_credential(c, id, *entry, source->auth_type));
        effects.keep_secret(id, *entry);
    }
    if (auto jump = KLV_TRY(jump_host::get(c, source_id))) {
        jump->server_id = id;
        KLV_TRY(jump_host::save(c, *jump));
    }
    if (auto hops = KLV_TRY(route::hop_ids(c, source_id)); !hops.empty())
        KLV_TRY(route::store(c, id, hops, false));
    effects.note_copied(std::string(source_id));
    return true;
}

Result<bool> copy_identity(sqlite::Connection& c, const KeyringReads* reads,
                           std::string_view source_id, SideEffects& effects) {
    auto source = KLV_TRY(identities::get(c, source_id));
    if (!source) return false;
    const KeyringRead* password = nullptr;
    if (reads) {
        auto at = reads->find("identity::" + std::string(source_id));
        if (at != reads->end() && at->second.state == KeyringRead::State::Present)
            password = &at->second;
    }
    const std::string id = uuid_v4();
    identities::IdentityInput in;
    in.id = id;
    in.name = with_suffix(source->name, kIdentityNameLimit);
    in.username = source->username;
    in.auth_type = source->auth_type;
    in.private_key_path = source->private_key_path;
    KLV_TRY(identities::upsert(c, id, in));
    if (password) effects.store_secret("identity::" + id, password->password.view());
    return true;
}

Result<bool> copy_runbook(sqlite::Connection& c, std::string_view source_id) {
    auto q = KLV_TRY(c.prepare(
        "SELECT name, description, content_yaml FROM runbooks WHERE id = ?1 AND builtin = 0"));
    KLV_TRY(q.bind(1, source_id));
    if (!KLV_TRY(q.step())) return false;
    const auto row = q.row();
    const std::string name = KLV_TRY(row.text("name"));
    const std::string description = KLV_TRY(row.optional_text("description")).value_or("");
    const std::string yaml = KLV_TRY(row.text("content_yaml"));
    KLV_TRY(database::save_runbook_from(c, with_suffix(name, std::nullopt), description, yaml,
                                        std::nullopt, runbook_versions::VersionSource::save));
    return true;
}

Result<bool> copy_snippet(sqlite::Connection& c, std::string_view source_id) {
    auto q =
        KLV_TRY(c.prepare("SELECT label, command, tags_json FROM command_snippets WHERE id = ?1"));
    KLV_TRY(q.bind(1, source_id));
    if (!KLV_TRY(q.step())) return false;
    const auto row = q.row();
    models::CommandSnippetInput in;
    in.label = with_suffix(KLV_TRY(row.text("label")), kSnippetLabelLimit);
    in.command = KLV_TRY(row.text("command"));
    if (auto tags = KLV_TRY(row.optional_text("tags_json"))) {
        auto parsed = nlohmann::json::parse(*tags, nullptr, false);
        if (parsed.is_array()) {
            std::vector<std::string> list;
            bool all_text = true;
            for (const auto& t : parsed) {
                if (!t.is_string()) {
                    all_text = false;
                    break;
                }
                list.push_back(t.get<std::string>());
            }
            if (all_text) in.tags = std::move(list);
        }
    }
    KLV_TRY(database::save_command_snippet(c, in));
    return true;
}

}  // namespace

std::string with_suffix(std::string_view text, std::optional<std::size_t> limit) {
    // A copy of a copy keeps one suffix: "db-1 (conflict copy) (conflict copy)" tells nothing
    // more, and hides the name of the record both stand for.
    while (text.ends_with(kConflictSuffix) && text.size() > kConflictSuffix.size())
        text.remove_suffix(kConflictSuffix.size());
    std::string out;
    if (!limit) {
        out = text;
    } else if (*limit >= kConflictSuffix.size()) {
        const std::size_t keep = *limit - kConflictSuffix.size();
        std::size_t i = 0, chars = 0;
        while (i < text.size() && chars < keep) {
            i += utf8::sequence_length(text, i);
            ++chars;
        }
        out = text.substr(0, std::min(i, text.size()));
    }
    out += kConflictSuffix;
    return out;
}

Result<bool> conflict_copy(sqlite::Connection& c, const KeyringReads* reads, ItemKind kind,
                           std::string_view local_id, SideEffects& effects) {
    switch (kind) {
        case ItemKind::Server:
            return copy_server(c, local_id, effects);
        case ItemKind::Identity:
            return copy_identity(c, reads, local_id, effects);
        case ItemKind::Runbook:
            return copy_runbook(c, local_id);
        case ItemKind::Snippet:
            return copy_snippet(c, local_id);
        default:
            return false;
    }
}

Result<bool> held(sqlite::Connection& c, ItemKind kind, std::string_view server_id) {
    if (kind == ItemKind::Credential) return still_has_credential(c, server_id);
    if (kind == ItemKind::JumpHost) return KLV_TRY(jump_host::get(c, server_id)).has_value();
    return !KLV_TRY(route::hop_ids(c, server_id)).empty();
}

Result<bool> unsynced(sqlite::Connection& c, ItemKind kind, std::string_view server_id) {
    if (!KLV_TRY(held(c, kind, server_id))) return false;
    return !KLV_TRY(sync_store::mapping_for_local(c, kind, server_id)).has_value();
}

Result<bool> unpushed(sqlite::Connection& c, ItemKind kind, std::string_view server_id) {
    if (!KLV_TRY(held(c, kind, server_id))) return false;
    auto m = KLV_TRY(sync_store::mapping_for_local(c, kind, server_id));
    if (!m) return true;
    if (!m->dirty) return false;
    if (kind != ItemKind::Credential) return true;
    return m->local_updated_at != KLV_TRY(database::credential_version(c, server_id));
}

Status drop_unsynced_own(sqlite::Connection& c, std::string_view server_id, SideEffects& effects) {
    if (KLV_TRY(unsynced(c, ItemKind::Credential, server_id))) {
        KLV_TRY(release_borrowed(c, server_id, effects));
        KLV_TRY(database::execute(c, "DELETE FROM credentials WHERE server_id = ?1", {server_id}));
        effects.defer(Deferred::Kind::ServerEntry, std::string(server_id));
    }
    if (KLV_TRY(unsynced(c, ItemKind::JumpHost, server_id)))
        KLV_TRY(jump_host::remove(c, server_id));
    if (KLV_TRY(unsynced(c, ItemKind::ServerRoute, server_id))) KLV_TRY(route::clear(c, server_id));
    return {};
}

}  // namespace klv::sync_local
