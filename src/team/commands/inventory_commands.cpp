#include "team/commands/inventory_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/random.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "inventory/host_identity/store.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "team/access/inventory.hpp"
#include "team/commands/access.hpp"
#include "team/store/links.hpp"
#include "team/store/team_store.hpp"
#include "team/sync/items.hpp"
#include "team/sync/pass.hpp"
#include "team/sync/vaults.hpp"

namespace klv::commands::access {

namespace {

using team_items::TeamItem;
using team_items::TeamItemKind;

std::unexpected<DomainError> refuse(std::string_view message) {
    return std::unexpected(DomainError::validation(std::string(kField), std::string(message)));
}

// The keys this device trusts at the profile's address. An unreadable store is a failure, never
// an empty list: an entry published without keys is trusted by members on first use and matches
// any profile at its address.
std::expected<std::vector<std::string>, DomainError> trusted_keys(const models::Server& server) {
    auto keys = host_identity::shareable_host_keys(server.host, server.port);
    if (!keys)
        return std::unexpected(DomainError::internal(
            std::move(keys.error()).context("the trusted host keys could not be read")));
    return std::move(*keys);
}

std::expected<void, DomainError> sync_pass(team_sync::TeamSession& session,
                                           const std::vector<team_sync::OrgMembership>& list) {
    if (auto pass = team_sync::sync_teams(session, list); !pass)
        return std::unexpected(team_err(std::move(pass.error())));
    return {};
}

std::expected<InventoryServer, DomainError> add(AppState& state, std::string_view org_id,
                                                std::string_view server_id,
                                                audit_log::AuditEvent& event) {
    const auto ctx = KLV_TRY(context(state));
    const auto memberships = KLV_TRY(admin_org(ctx, org_id));
    const std::string org = *uuid::canonical(org_id);

    struct Local {
        models::Server server;
        std::optional<std::string> vault;
    };
    auto local = [&]() -> std::expected<Local, DomainError> {
        auto db = state.db.lock();
        auto managed = team_store::managed_by(*db, server_id);
        if (!managed) return std::unexpected(DomainError::internal(managed.error()));
        if (*managed) return refuse(kGrantedServer);
        auto server = database::get_server(*db, server_id);
        if (!server) return std::unexpected(DomainError::internal(server.error()));
        if (!server->route.empty()) return refuse(kJumpHost);
        auto vault = KLV_TRY(inventory_vault(*db, org));
        return Local{std::move(*server), std::move(vault)};
    }();
    if (!local) return std::unexpected(std::move(local.error()));
    // Read outside the database lock: it is file input.
    auto keys = KLV_TRY(trusted_keys(local->server));
    const auto key_count = keys.size();

    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    if (!local->vault) {
        auto made = team_sync::create_vault(session, org, "inventory", std::nullopt);
        if (!made) return std::unexpected(team_err(std::move(made.error())));
        KLV_TRY(sync_pass(session, memberships));
        local->vault = std::move(*made);
    }

    const std::string ref = uuid_v4();
    auto data = team_inventory::org_server_from(local->server, std::move(keys));
    const InventoryServer result{
        ref, data.name, data.host, data.port, data.environment, data.tags, std::string(server_id)};
    event.target = ref;
    {
        auto db = state.db.lock();
        if (auto done =
                team_sync::write_item(*db, *local->vault, ref, TeamItem::live(std::move(data)));
            !done)
            return std::unexpected(DomainError::internal(done.error()));
        if (auto done = team_store::link_inventory(*db, org, ref, server_id); !done)
            return std::unexpected(DomainError::internal(done.error()));
    }
    KLV_TRY(sync_pass(session, memberships));
    // The number of keys says whether members can check the host they are sent to.
    event.detail = fmt::format("org {} host keys {}", org, key_count);
    return result;
}

std::expected<void, DomainError> remove(AppState& state, std::string_view org_id,
                                        std::string_view server_ref) {
    const std::string ref = KLV_TRY(uuid_arg("server_ref", server_ref));
    const auto ctx = KLV_TRY(context(state));
    const auto memberships = KLV_TRY(admin_org(ctx, org_id));
    const std::string org = *uuid::canonical(org_id);
    {
        auto db = state.db.lock();
        const auto vault = KLV_TRY(inventory_vault(*db, org));
        if (!vault) return refuse(kNoInventoryYet);
        // Whether the entry existed is not asked: the tombstone says it is gone everywhere.
        if (auto done = team_sync::write_item(*db, *vault, ref,
                                              TeamItem::tombstone(TeamItemKind::OrgServer));
            !done)
            return std::unexpected(DomainError::internal(done.error()));
        if (auto done = team_inventory::reconcile_access_copies(*db, org); !done)
            return std::unexpected(DomainError::internal(done.error()));
    }
    team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
    return sync_pass(session, memberships);
}

}  // namespace

std::expected<InventoryServer, DomainError> access_inventory_add(AppState& state,
                                                                 std::string_view org_id,
                                                                 std::string_view server_id) {
    KLV_TRY(require_unlocked(state));
    audit_log::AuditEvent event =
        audit_log::AuditEvent(audit_log::AuditAction::kInventoryServerAdd).with_server(server_id);
    auto result = add(state, org_id, server_id, event);
    return audit_log::observe(std::move(event), std::move(result));
}

std::expected<void, DomainError> access_inventory_link(AppState& state, std::string_view org_id,
                                                       std::string_view server_ref,
                                                       std::string_view server_id) {
    KLV_TRY(require_unlocked(state));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    const std::string ref = KLV_TRY(uuid_arg("server_ref", server_ref));
    struct Local {
        models::Server server;
        team_items::OrgServerData entry;
    };
    auto local = [&]() -> std::expected<Local, DomainError> {
        auto db = state.db.lock();
        auto server = database::get_server(*db, server_id);
        if (!server) return std::unexpected(DomainError::internal(server.error()));
        auto managed = team_store::managed_by(*db, server_id);
        if (!managed) return std::unexpected(DomainError::internal(managed.error()));
        if (*managed || !server->route.empty()) return refuse(kLinkOwnServer);
        const auto vault = KLV_TRY(inventory_vault(*db, org));
        if (!vault) return refuse(kNoInventoryYet);
        auto entry = team_inventory::live_server(*db, *vault, ref);
        if (!entry) return std::unexpected(DomainError::internal(entry.error()));
        if (!*entry) return refuse(kEntryNotLive);
        return Local{std::move(*server), std::move(**entry)};
    }();
    if (!local) return std::unexpected(std::move(local.error()));
    const auto keys = KLV_TRY(trusted_keys(local->server));
    const auto verdict = team_inventory::link_mismatch(local->server, local->entry, keys);
    if (verdict == team_inventory::LinkMismatch::Address)
        return refuse(fmt::format("Link your server at {}:{}: this one is {}:{}.",
                                  local->entry.host, local->entry.port, local->server.host,
                                  local->server.port));
    if (verdict == team_inventory::LinkMismatch::HostKey) return refuse(kHostKeyUntrusted);
    auto db = state.db.lock();
    if (auto done = team_store::link_inventory(*db, org, ref, server_id); !done)
        return std::unexpected(DomainError::internal(done.error()));
    return {};
}

std::expected<void, DomainError> access_inventory_unlink(AppState& state, std::string_view org_id,
                                                         std::string_view server_ref) {
    KLV_TRY(require_unlocked(state));
    // Links are stored under canonical ids; a text that is no UUID names no link.
    const auto org = uuid::canonical(org_id);
    const auto ref = uuid::canonical(server_ref);
    if (!org || !ref) return {};
    auto db = state.db.lock();
    auto stmt =
        db->prepare("DELETE FROM org_inventory_links WHERE org_id = ?1 AND server_ref = ?2");
    if (!stmt) return std::unexpected(DomainError::internal(stmt.error()));
    if (auto st = stmt->bind(1, *org); !st)
        return std::unexpected(DomainError::internal(st.error()));
    if (auto st = stmt->bind(2, *ref); !st)
        return std::unexpected(DomainError::internal(st.error()));
    if (auto st = stmt->run(); !st) return std::unexpected(DomainError::internal(st.error()));
    return {};
}

std::expected<void, DomainError> access_inventory_remove(AppState& state, std::string_view org_id,
                                                         std::string_view server_ref) {
    KLV_TRY(require_unlocked(state));
    audit_log::AuditEvent event =
        audit_log::AuditEvent(audit_log::AuditAction::kInventoryServerRemove)
            .with_target(uuid::canonical(server_ref).value_or(std::string(server_ref)));
    return audit_log::observe(std::move(event), remove(state, org_id, server_ref));
}

void register_inventory_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking("access_inventory_add", [](AppState& state, Arg<"org_id", std::string> org,
                                                  Arg<"server_id", std::string> server) {
        return access_inventory_add(state, *org, *server);
    });
    table.add("access_inventory_link",
              [](AppState& state, Arg<"org_id", std::string> org,
                 Arg<"server_ref", std::string> ref, Arg<"server_id", std::string> server) {
                  return access_inventory_link(state, *org, *ref, *server);
              });
    table.add("access_inventory_unlink", [](AppState& state, Arg<"org_id", std::string> org,
                                            Arg<"server_ref", std::string> ref) {
        return access_inventory_unlink(state, *org, *ref);
    });
    table.add_blocking(
        "access_inventory_remove",
        [](AppState& state, Arg<"org_id", std::string> org, Arg<"server_ref", std::string> ref) {
            return access_inventory_remove(state, *org, *ref);
        });
}

}  // namespace klv::commands::access
