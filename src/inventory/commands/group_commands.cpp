#include "inventory/commands/group_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "audit_log/outcome.hpp"
#include "inventory/commands/commands.hpp"
#include "inventory/commands/server_edit.hpp"
#include "inventory/commands/server_save.hpp"
#include "models/text_rules.hpp"
#include "policy/effective.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "store/rows/servers.hpp"
#include "sync/engine/signals.hpp"
#include "sync/store/worker.hpp"
#include "team/store/team_store.hpp"
#include "tunnels/proxy_passwords.hpp"

namespace klv::commands::identities {

namespace folders = klv::group_defaults;

namespace {

std::unexpected<DomainError> internal(const Error& e) {
    return std::unexpected(DomainError::internal(e));
}

void mark_changed(SharedDatabase& db, sync_worker::Worker* worker, std::string_view server_id) {
    {
        auto c = db.lock();
        (void)sync_worker::mark_change(*c, sync_worker::ItemKind::Server, server_id);
        team_inventory::after_local_edit(*c, server_id);
    }
    sync_worker::nudge(worker);
}

}  // namespace

std::expected<void, DomainError> refile_server(SharedDatabase& db, sync_worker::Worker* worker,
                                               std::string_view server_id,
                                               const InputChange& change) {
    models::ServerInput input;
    rows::ServerLinks links;
    std::optional<models::SshProxy> previous_proxy;
    {
        auto c = db.lock();
        auto server = database::get_server(*c, server_id);
        if (!server) return internal(server.error());
        auto stored = rows::links(*c, server_id);
        if (!stored) return internal(stored.error());
        input = input_from(*server);
        links = std::move(*stored);
        previous_proxy = proxy_tunnel::stored_proxy(*c, server_id);
    }
    change(input);
    const sync_secrets::OsSecrets secrets;
    auto resolved = resolve(db, secrets, input, links, true);
    if (!resolved) return std::unexpected(resolved.error());
    {
        auto c = db.lock();
        if (auto st = servers::require_server_edit(*c, server_id, input.environment); !st)
            return st;
    }
    if (auto st = servers::check_ssh_options(input.ssh_options); !st) return st;
    if (auto st = database::validate_server_input(input); !st)
        return std::unexpected(DomainError::validation("server", st.error().message()));
    if (auto saved = servers::save_profile_linked(db, input, *resolved); !saved)
        return std::unexpected(saved.error());
    sync_worker::nudge(worker);
    proxy_tunnel::forget_if_unused(db, previous_proxy);
    return {};
}

std::expected<RewriteReport, DomainError> rename_group(SharedDatabase& db,
                                                       sync_worker::Worker* worker,
                                                       std::string_view from, std::string_view to) {
    if (from == to) return RewriteReport{};
    std::vector<std::string> chosen;
    {
        // One consistent view from the policy check to the commit: the collision test, the
        // moves and the edit checks all see the same rows.
        auto c = db.lock();
        if (auto allowed = policy::current(*c).require("servers.edit"); !allowed)
            return std::unexpected(allowed.error());
        auto tx = sqlite::Transaction::begin(*c);
        if (!tx) return internal(tx.error());
        auto collision = folders::rename_collision(*c, from, to);
        if (!collision) return internal(collision.error());
        if (*collision)
            return std::unexpected(DomainError::validation(
                "to", fmt::format("the folder '{}' has defaults of its own; remove them first",
                                  **collision)));
        auto defaults = folders::list(*c);
        if (!defaults) return internal(defaults.error());
        const bool moves_defaults =
            std::any_of(defaults->begin(), defaults->end(), [&](const auto& row) {
                return folders::is_within(folders::normalize_path(row.group_name), from);
            });
        auto moved = folders::rename(*c, from, to);
        if (!moved) return internal(moved.error());
        if (moved->empty() && !moves_defaults)
            return std::unexpected(DomainError::validation(
                "from",
                "nothing under this folder can be renamed here; servers an organization manages "
                "keep their folder"));
        if (moves_defaults) {
            // Servers already under the new path may inherit the defaults that moved there.
            auto under = folders::servers_in_group(*c, to);
            if (!under) return internal(under.error());
            chosen = std::move(*under);
        } else {
            chosen = std::move(*moved);
        }
        if (auto st = require_rewritable(*c, chosen); !st) return std::unexpected(st.error());
        if (auto st = tx->commit(); !st) return internal(st.error());
    }
    auto report = rewrite_servers(db, worker, chosen);
    // Their folder changed although their values could not be saved again.
    for (const auto& failed : report.failed)
        mark_changed(db, worker, failed.server_id);
    return report;
}

}  // namespace klv::commands::identities

namespace klv::commands::folders {

namespace rows = klv::group_defaults;
using identities::RewriteReport;

namespace {

std::unexpected<DomainError> internal(const Error& e) {
    return std::unexpected(DomainError::internal(e));
}

// Step 16 of a save that keeps differing values: each server's differing fields join its
// override list, on the caller's transaction.
std::expected<void, DomainError> keep_differing_values(database::Connection& c,
                                                       const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        auto server = database::get_server(c, id);
        if (!server) return internal(server.error());
        auto defaults = rows::for_group(c, server->group_name);
        if (!defaults) return internal(defaults.error());
        if (!*defaults) continue;
        auto links = klv::identities::links(c, id);
        if (!links) return internal(links.error());
        auto names = rows::implied_overrides(identities::input_from(*server), links->identity_id,
                                             **defaults);
        names.insert(names.end(), links->overrides.begin(), links->overrides.end());
        links->overrides = klv::identities::known_overrides(names);
        if (auto st = klv::identities::set_links(c, id, *links); !st) return internal(st.error());
    }
    return {};
}

std::expected<void, DomainError> delete_defaults(SharedDatabase& db, const std::string& name) {
    auto proxy = identities::group_proxy(db, name);
    {
        auto c = db.lock();
        if (auto allowed = policy::current(*c).require("servers.edit"); !allowed) return allowed;
        if (auto st = rows::remove(*c, name); !st) return internal(st.error());
    }
    proxy_tunnel::forget_if_unused(db, proxy);
    return {};
}

}  // namespace

std::expected<RewriteReport, DomainError> save_defaults(SharedDatabase& db,
                                                        sync_worker::Worker* worker,
                                                        rows::GroupDefaults record,
                                                        bool keep_differing) {
    // The proxy the folder gave before; its password may no longer be needed afterwards.
    auto previous_proxy = identities::group_proxy(db, record.group_name);
    record = std::move(record).normalized();
    if (auto problem = rows::validate(record))
        return std::unexpected(DomainError::validation(problem->first, problem->second));
    if (auto st = servers::check_ssh_options(record.ssh_options); !st)
        return std::unexpected(st.error());
    if (record.username)
        if (auto st = reject_known_secret("username", *record.username); !st)
            return std::unexpected(st.error());

    std::vector<std::string> affected;
    {
        auto c = db.lock();
        const auto policy = policy::current(*c);
        if (auto allowed = policy.require("servers.edit"); !allowed)
            return std::unexpected(allowed.error());
        if (record.environment)
            if (auto allowed = policy.require_environment(*record.environment); !allowed)
                return std::unexpected(allowed.error());
        if (record.identity_id) {
            auto identity = klv::identities::get(*c, *record.identity_id);
            if (!identity) return internal(identity.error());
            if (!*identity)
                return std::unexpected(
                    DomainError::validation("identity", "the identity no longer exists"));
        }
        auto ids = rows::servers_in_group(*c, record.group_name);
        if (!ids) return internal(ids.error());
        affected = std::move(*ids);
        auto tx = sqlite::Transaction::begin(*c);
        if (!tx) return internal(tx.error());
        if (auto st = rows::save(*c, record); !st) return internal(st.error());
        if (keep_differing)
            if (auto st = keep_differing_values(*c, affected); !st)
                return std::unexpected(st.error());
        if (auto st = identities::require_rewritable(*c, affected); !st)
            return std::unexpected(st.error());
        if (auto st = tx->commit(); !st) return internal(st.error());
    }
    auto report = identities::rewrite_servers(db, worker, affected);
    proxy_tunnel::forget_if_unused(db, previous_proxy);
    return report;
}

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "server_move_to_group",
        [](AppState& state, dispatch::AppHandle app, dispatch::Arg<"id", std::string> id,
           dispatch::Arg<"group", std::optional<std::string>> group)
            -> std::expected<void, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            const std::string path = group->has_value() ? rows::normalize_path(**group) : "";
            audit_log::AuditEvent event(audit_log::AuditAction::kServerSave);
            event.server_id = *id;
            event.target = identities::server_name(state.db, *id);
            event.detail = path.empty() ? "taken out of its folder" : "moved to folder " + path;
            auto result = [&]() -> std::expected<void, DomainError> {
                std::optional<std::string> folder;
                if (!path.empty()) {
                    auto checked = identities::folder_path("group_name", path);
                    if (!checked) return std::unexpected(checked.error());
                    folder = std::move(*checked);
                }
                return identities::refile_server(
                    state.db, sync_worker::registered(*app.states), *id,
                    [&](models::ServerInput& input) { input.group_name = folder; });
            }();
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add_blocking(
        "server_group_rename",
        [](AppState& state, dispatch::AppHandle app, dispatch::Arg<"from", std::string> from,
           dispatch::Arg<"to", std::string> to) -> std::expected<RewriteReport, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            audit_log::AuditEvent event(audit_log::AuditAction::kGroupRename);
            event.target = rows::normalize_path(*from) + " -> " + rows::normalize_path(*to);
            auto result = [&]() -> std::expected<RewriteReport, DomainError> {
                auto old_path = identities::folder_path("from", *from);
                if (!old_path) return std::unexpected(old_path.error());
                auto new_path = identities::folder_path("to", *to);
                if (!new_path) return std::unexpected(new_path.error());
                auto report = identities::rename_group(
                    state.db, sync_worker::registered(*app.states), *old_path, *new_path);
                if (report) event.detail = report->summary();
                return report;
            }();
            return audit_log::observe(std::move(event), std::move(result));
        });
    table.add_blocking("group_defaults_save",
                       [](AppState& state, dispatch::AppHandle app,
                          dispatch::Arg<"defaults", rows::GroupDefaults> defaults,
                          dispatch::Arg<"keep_differing", bool> keep_differing)
                           -> std::expected<RewriteReport, DomainError> {
                           if (auto ok = require_unlocked(state); !ok)
                               return std::unexpected(ok.error());
                           audit_log::AuditEvent event(audit_log::AuditAction::kGroupDefaultsSave);
                           event.target = std::string(models::text::trim(defaults->group_name));
                           auto result =
                               save_defaults(state.db, sync_worker::registered(*app.states),
                                             std::move(*defaults), *keep_differing);
                           if (result) event.detail = result->summary();
                           return audit_log::observe(std::move(event), std::move(result));
                       });
    table.add_blocking(
        "group_defaults_delete",
        [](AppState& state,
           dispatch::Arg<"group_name", std::string> name) -> std::expected<void, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            audit_log::AuditEvent event(audit_log::AuditAction::kGroupDefaultsDelete);
            event.target = *name;
            return audit_log::observe(std::move(event), delete_defaults(state.db, *name));
        });
}

}  // namespace klv::commands::folders
