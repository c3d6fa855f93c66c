#include "inventory/backup/restore.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "base/time.hpp"
#include "base/try.hpp"
#include "inventory/backup/snapshot.hpp"
#include "inventory/external_secrets.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/identities.hpp"
#include "inventory/jump_host.hpp"
#include "inventory/route.hpp"
#include "network/tls_checks/tls_checks.hpp"
#include "operations/alerts/alert_rules.hpp"
#include "operations/tunnel_policies.hpp"
#include "runbooks/versions.hpp"
#include "store/database.hpp"
#include "store/keyring/keyring.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "store/settings/settings_store.hpp"
#include "sync/local/password_sharing.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::workspace_backup {

namespace {

using Kind = RestoreError::Kind;
using sync_store::ItemKind;
using Fail = std::unexpected<RestoreError>;

Fail store_failure(Error e) {
    return Fail(RestoreError{Kind::store, std::move(e)});
}
Fail invalid(std::string text) {
    return Fail(RestoreError{Kind::invalid_record, Error(std::move(text))});
}

// A refused write becomes an invalid record, its message and causes joined; a database failure
// anywhere in the chain stays a store failure.
RestoreError mapped(const Error& e) {
    if (e.find("sqlite") != nullptr) return RestoreError{Kind::store, e};
    return RestoreError{Kind::invalid_record, Error(e.display())};
}

Result<bool> synced(sqlite::Connection& c, ItemKind kind, std::string_view local_id) {
    auto mapping = KLV_TRY(sync_store::mapping_for_local(c, kind, local_id));
    return mapping && !mapping->deleted;
}

Result<bool> server_exists(sqlite::Connection& c, std::string_view id) {
    auto q = KLV_TRY(c.prepare("SELECT EXISTS(SELECT 1 FROM servers WHERE id = ?1) AS e"));
    KLV_TRY(q.bind(1, id));
    KLV_TRY(q.step());
    return KLV_TRY(q.row().integer("e")) != 0;
}

// A profile whose login is what it was keeps the password saved for it: the backup holds none.
bool same_login(const models::Server& before, const models::Server& after) {
    return before.host == after.host && before.port == after.port &&
           before.username == after.username && before.auth_type == after.auth_type;
}

// The seventeen settings that belong to this computer, not to the workspace.
void keep_local_settings(settings::AppSettings& next, const settings::AppSettings& current) {
    next.ai_suggestions_enabled = current.ai_suggestions_enabled;
    next.ai_suggestions_provider = current.ai_suggestions_provider;
    next.ai_suggestions_endpoint = current.ai_suggestions_endpoint;
    next.session_recording_enabled = current.session_recording_enabled;
    next.session_recording_retention_days = current.session_recording_retention_days;
    next.session_recording_max_total_mb = current.session_recording_max_total_mb;
    next.history_retention_days = current.history_retention_days;
    next.desktop_clipboard_enabled = current.desktop_clipboard_enabled;
    next.phone_alerts_enabled = current.phone_alerts_enabled;
    next.keep_running_in_background = current.keep_running_in_background;
    next.start_at_login = current.start_at_login;
    next.telemetry_enabled = current.telemetry_enabled;
    next.audit_full_command_text = current.audit_full_command_text;
    next.background_health_enabled = current.background_health_enabled;
    next.presence_sharing_enabled = current.presence_sharing_enabled;
    next.anydesk_path = current.anydesk_path;
    next.external_editor_path = current.external_editor_path;
}

}  // namespace

std::string RestoreError::text() const {
    if (kind == Kind::cleanup_failed) return std::string(kCleanupFailedPrefix) + error.message();
    return error.message();
}

std::vector<std::string> server_warnings(const models::Server& server) {
    std::vector<std::string> out;
    const auto& o = server.ssh_options;
    if (o.pkcs11_provider && !o.pkcs11_provider->empty())
        out.push_back(fmt::format("server {}: loads the PKCS#11 library {}", server.name,
                                  *o.pkcs11_provider));
    if (o.forward_agent)
        out.push_back(fmt::format("server {}: forwards your SSH agent", server.name));
    if (o.startup_command && !o.startup_command->empty())
        out.push_back(
            fmt::format("server {}: runs {} after sign-in", server.name, *o.startup_command));
    if (o.identity_agent && !o.identity_agent->empty())
        out.push_back(
            fmt::format("server {}: uses the agent socket {}", server.name, *o.identity_agent));
    return out;
}

std::expected<BackupRestoreReport, RestoreError> restore(
    sqlite::Connection& c, const WorkspaceBackup& d,
    const std::function<Status(sqlite::Connection&)>& before_commit,
    const std::vector<std::string>* plan_hashes) {
    BackupRestoreReport report;
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return store_failure(tx.error());

    auto managed = managed_server_ids(c);
    if (!managed) return store_failure(managed.error());
    ServerIds in_m;
    for (const auto& s : d.servers)
        if (is_managed_copy(*managed, s)) in_m.insert(s.id);
    ServerIds in_t;
    for (const auto& t : d.tunnels)
        if (in_m.contains(t.server_id)) in_t.insert(t.id);
    report.skipped_managed = in_m.size();

    ServerIds in_k;
    std::vector<const models::Server*> candidates;
    for (const auto& s : d.servers) {
        if (in_m.contains(s.id)) continue;
        auto a = synced(c, ItemKind::Server, s.id);
        if (!a) return store_failure(a.error());
        auto b = synced(c, ItemKind::Credential, s.id);
        if (!b) return store_failure(b.error());
        if (*a || *b)
            in_k.insert(s.id);
        else
            candidates.push_back(&s);
    }
    report.kept_synced += in_k.size();

    for (const auto& identity : d.identities) {
        auto kept = synced(c, ItemKind::Identity, identity.id);
        if (!kept) return store_failure(kept.error());
        if (*kept) {
            ++report.kept_synced;
            continue;
        }
        if (auto w = identities::upsert(c, identity.id, identity_input(identity)); !w)
            return std::unexpected(mapped(w.error()));
        ++report.identities;
    }

    {
        std::vector<const group_defaults::GroupDefaults*> ordered;
        for (const auto& g : d.group_defaults)
            if (group_defaults::normalize_path(g.group_name) == g.group_name) ordered.push_back(&g);
        for (const auto& g : d.group_defaults)
            if (group_defaults::normalize_path(g.group_name) != g.group_name) ordered.push_back(&g);
        for (const auto* g : ordered) {
            auto copy = *g;
            if (auto w = group_defaults::save(c, std::move(copy).normalized()); !w)
                return std::unexpected(mapped(w.error()));
        }
    }

    // Each server's links: the first entry the file gives for it, found without walking the list
    // once per server.
    std::unordered_map<std::string_view, const BackupServerLinks*> links_of;
    if (d.server_links)
        for (const auto& l : *d.server_links)
            links_of.emplace(l.server_id, &l);
    std::vector<std::string> written;
    std::vector<std::string> cleanup;  // entries of servers whose credential went
    std::vector<std::string> borrowed;
    for (const auto* s : candidates) {
        auto before = database::read_server_row(c, s->id);
        if (!before) return store_failure(before.error());
        auto id = database::upsert_server(c, server_input(*s));
        if (!id) return std::unexpected(mapped(id.error()));
        if (d.server_links) {
            identities::ServerLinks links;
            if (const auto found = links_of.find(*id); found != links_of.end()) {
                links.identity_id = found->second->identity_id;
                links.overrides = found->second->overrides;
            }
            if (auto w = identities::set_links(c, *id, links); !w)
                return std::unexpected(mapped(w.error()));
        }
        const bool keeps_credential = *before && same_login(**before, *s);
        if (!keeps_credential) {
            auto entry = sync_local::borrowed_entry(c, *id);
            if (!entry) return store_failure(entry.error());
            if (*entry) borrowed.push_back(**entry);
            if (auto del =
                    database::execute(c, "DELETE FROM credentials WHERE server_id=?1", {*id});
                !del)
                return store_failure(del.error());
            cleanup.push_back(models::server_secret_ref(*id));
            if (!external_secrets::of(*s) && s->auth_type == "password")
                report.password_reentry_server_ids.push_back(*id);
        }
        for (auto& line : server_warnings(*s))
            report.warnings.push_back(std::move(line));
        written.push_back(*id);
        ++report.servers;
    }
    if (auto w = group_defaults::keep_own_values(c, written); !w)
        return std::unexpected(mapped(w.error()));

    {
        auto current = database::load_settings(c);
        settings::AppSettings next = d.settings;
        keep_local_settings(next, current ? *current : settings::AppSettings::defaults());
        const std::string json = records::write(next);
        if (auto w = database::execute(
                c,
                "INSERT INTO app_settings (singleton_id, schema_version, value_json, updated_at)\n"
                "             VALUES (1, ?1, ?2, ?3)\n"
                "             ON CONFLICT(singleton_id) DO UPDATE SET\n"
                "                 schema_version=excluded.schema_version,\n"
                "                 value_json=excluded.value_json,\n"
                "                 updated_at=excluded.updated_at",
                {std::to_string(d.settings.schema_version), json, time::store_now()});
            !w)
            return store_failure(w.error());
    }

    if (plan_hashes && plan_hashes->size() != d.runbooks.size()) plan_hashes = nullptr;
    for (std::size_t i = 0; i < d.runbooks.size(); ++i) {
        const auto& r = d.runbooks[i];
        auto kept = synced(c, ItemKind::Runbook, r.id);
        if (!kept) return store_failure(kept.error());
        if (*kept) {
            ++report.kept_synced;
            continue;
        }
        std::optional<std::string> plan_hash;
        if (plan_hashes) plan_hash = (*plan_hashes)[i];
        if (auto w = database::save_runbook_from(c, r.name, r.description, r.content_yaml, r.id,
                                                 runbook_versions::VersionSource::backup, {},
                                                 std::move(plan_hash));
            !w)
            return std::unexpected(mapped(w.error()));
        ++report.runbooks;
    }

    for (const auto& s : d.snippets) {
        auto kept = synced(c, ItemKind::Snippet, s.id);
        if (!kept) return store_failure(kept.error());
        if (*kept) {
            ++report.kept_synced;
            continue;
        }
        if (auto w = database::save_command_snippet(
                c, models::CommandSnippetInput{s.id, s.label, s.command, s.tags});
            !w)
            return std::unexpected(mapped(w.error()));
        ++report.snippets;
    }

    const auto has_route = [&](std::string_view server_id) {
        return std::any_of(d.routes.begin(), d.routes.end(),
                           [&](const BackupRoute& r) { return r.server_id == server_id; });
    };
    for (const auto& j : d.jump_hosts) {
        if (in_k.contains(j.server_id) || in_m.contains(j.server_id)) continue;
        auto kept = synced(c, ItemKind::JumpHost, j.server_id);
        if (!kept) return store_failure(kept.error());
        if (*kept) continue;
        if (auto w = jump_host::save(c, j); !w) return std::unexpected(mapped(w.error()));
        ++report.jump_hosts;
        if (!has_route(j.server_id)) {
            auto route_kept = synced(c, ItemKind::ServerRoute, j.server_id);
            if (!route_kept) return store_failure(route_kept.error());
            if (!*route_kept)
                if (auto w = route::clear(c, j.server_id); !w) return store_failure(w.error());
        }
    }

    for (const auto& r : d.routes) {
        if (in_k.contains(r.server_id) || in_m.contains(r.server_id)) continue;
        auto kept = synced(c, ItemKind::ServerRoute, r.server_id);
        if (!kept) return store_failure(kept.error());
        if (*kept) continue;
        auto exists = server_exists(c, r.server_id);
        if (!exists) return store_failure(exists.error());
        if (!*exists) continue;
        if (auto w = route::store(c, r.server_id, r.hops, false); !w)
            return store_failure(w.error());
        ++report.routes;
    }

    report.alert_rules = d.alert_rules.size();
    for (const auto& rule : d.alert_rules) {
        if (rule.server_id && in_m.contains(*rule.server_id)) continue;
        const operations::alerts::AlertRuleInput input{
            rule.id,        rule.server_id,           rule.metric,           rule.comparison,
            rule.threshold, rule.consecutive_samples, rule.cooldown_seconds, rule.enabled,
            rule.runbook};
        if (auto w = operations::alerts::save_alert_rule(c, input); !w)
            return std::unexpected(mapped(w.error()));
    }

    for (const auto& check : d.tls_checks) {
        if (in_m.contains(check.server_id)) continue;
        auto exists = server_exists(c, check.server_id);
        if (!exists) return store_failure(exists.error());
        if (!*exists) continue;
        const tls_checks::TlsCheckInput input{check.server_id, check.host, check.port, check.sni,
                                              check.from_server};
        auto valid = tls_checks::validate(input);
        if (!valid) {
            const auto& context = valid.error().context();
            const auto field = context.find("field");
            return invalid(fmt::format("TLS check {}: {}: {}", check.id,
                                       field == context.end() ? "" : field->second,
                                       valid.error().message()));
        }
        if (auto w = tls_checks::restore(c, check.id, check.created_at, *valid); !w)
            return store_failure(w.error());
    }

    report.tunnels = d.tunnels.size();
    std::optional<std::int64_t> tunnel_place;
    for (const auto& t : d.tunnels) {
        if (in_t.contains(t.id)) continue;
        // A new tunnel comes back stopped whatever the file says: a restored policy may reconnect
        // "active" or "failed" tunnels, and nobody asked for this forward to open.
        models::Tunnel copy = t;
        copy.status = "stopped";
        if (auto w = database::restore_tunnel(c, copy, tunnel_place); !w)
            return store_failure(w.error());
    }

    for (const auto& p : d.tunnel_policies) {
        if (in_t.contains(p.tunnel_id)) continue;
        const operations::TunnelPolicyInput input{p.tunnel_id, false, p.auto_reconnect,
                                                  p.health_interval_secs};
        if (auto w = operations::save_tunnel_policy(c, input); !w)
            return std::unexpected(mapped(w.error()));
    }

    if (before_commit)
        if (auto st = before_commit(c); !st) return store_failure(st.error());
    if (auto st = tx->commit(); !st) return store_failure(st.error());

    std::vector<std::string> notes;
    std::vector<std::string> names = cleanup;
    names.insert(names.end(), borrowed.begin(), borrowed.end());
    for (const auto& name : names) {
        auto used = sync_local::entry_named(c, name);
        if (!used) {
            notes.push_back(name + ": " + used.error().display());
            continue;
        }
        if (*used) continue;
        if (auto del = vault::platform::delete_secret(name); !del)
            notes.push_back(name + ": " + del.error().display());
    }
    if (!notes.empty()) {
        std::string joined;
        for (const auto& n : notes)
            joined += (joined.empty() ? "" : ", ") + n;
        return Fail(RestoreError{Kind::cleanup_failed, Error(joined)});
    }
    return report;
}

}  // namespace klv::workspace_backup
