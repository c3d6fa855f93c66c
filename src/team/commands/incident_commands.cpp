#include "team/commands/incident_commands.hpp"

#include <utility>

#include "base/random.hpp"
#include "base/try.hpp"
#include "team/commands/access.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"
#include "team/sync/session.hpp"
#include "team/sync/vaults.hpp"

namespace klv::commands::access {

namespace {

using team_items::TeamItem;
using team_items::TeamItemKind;

std::unexpected<DomainError> refuse(std::string_view message) {
    return std::unexpected(DomainError::validation(std::string(kField), message));
}

class TeamIncidentVaults final : public incidents::SharedVaults {
  public:
    Result<std::vector<incidents::SharedVault>> shared_vaults(sqlite::Connection& c) override {
        std::vector<incidents::SharedVault> out;
        for (const auto& v : KLV_TRY(team_store::vaults(c)))
            if (v.purpose == "shared" && !v.subject_user_id) out.push_back({v.vault_id, v.org_id});
        return out;
    }
    Result<std::optional<incidents::SharedVault>> shared_vault_of(
        sqlite::Connection& c, std::string_view org_id) override {
        auto v = KLV_TRY(team_store::vault_for(c, org_id, "shared", std::nullopt));
        if (!v) return std::optional<incidents::SharedVault>();
        return std::optional<incidents::SharedVault>(
            incidents::SharedVault{v->vault_id, v->org_id});
    }
    Result<std::vector<std::pair<std::string, std::string>>> links_of(
        sqlite::Connection& c, std::string_view server_id) override {
        return team_store::links_of(c, server_id);
    }
    Result<std::vector<std::pair<std::string, team_items::IncidentData>>> incident_items(
        sqlite::Connection& c, const incidents::SharedVault& vault) override {
        std::vector<std::pair<std::string, team_items::IncidentData>> out;
        for (auto& [id, item] :
             KLV_TRY(team_sync::live_items(c, vault.vault_id, TeamItemKind::Incident)))
            if (item.data)
                if (auto* d = std::get_if<team_items::IncidentData>(&*item.data))
                    out.emplace_back(id, std::move(*d));
        return out;
    }
    Result<bool> write_if_changed(sqlite::Connection& c, const incidents::SharedVault& vault,
                                  std::string_view item_id,
                                  const team_items::IncidentData& data) override {
        const auto item = TeamItem::live(data);
        const auto body = KLV_TRY(item.to_json());
        auto stored = KLV_TRY(team_store::item(c, vault.vault_id, item_id));
        if (stored && !stored->deleted && stored->body == body) return false;
        KLV_TRY(team_sync::write_item(c, vault.vault_id, item_id, item));
        return true;
    }
};

}  // namespace

std::shared_ptr<incidents::SharedVaults> team_incident_vaults() {
    return std::make_shared<TeamIncidentVaults>();
}

void install_incident_vaults() {
    incidents::set_shared_vaults(team_incident_vaults());
}

std::expected<incidents::Incident, DomainError> access_incident_share(
    AppState& state, std::string_view org_id, std::string_view incident_id) {
    KLV_TRY(require_unlocked(state));
    incidents::Incident incident;
    {
        auto db = state.db.lock();
        incident = KLV_TRY(incidents::get(*db, incident_id));
    }
    if (incident.shared_item_id) return refuse(kAlreadyShared);
    const auto ctx = KLV_TRY(context(state));
    KLV_TRY(admin_org(ctx, org_id));
    const std::string org = KLV_TRY(uuid_arg("org_id", org_id));
    std::optional<team_store::TeamVault> vault;
    {
        auto db = state.db.lock();
        auto found = team_store::vault_for(*db, org, "shared", std::nullopt);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        vault = std::move(*found);
    }
    if (!vault) {
        team_sync::TeamSession session{ctx.user_id, ctx.keys, ctx.client, state.db};
        auto created = team_sync::create_vault(session, org, "shared", std::nullopt);
        if (!created) return std::unexpected(team_err(std::move(created.error())));
        KLV_TRY(sync(state, ctx));
    }
    const std::string item_id = uuid_v4();
    incidents::Incident updated;
    {
        auto db = state.db.lock();
        incidents::Incident copy = incident;
        copy.shared_org_id = org;
        copy.shared_item_id = item_id;
        if (auto written = incidents::republish(*db, copy); !written)
            return std::unexpected(DomainError::internal(written.error()));
        updated = KLV_TRY(incidents::set_shared(*db, incident.id, std::pair{org, item_id}));
    }
    KLV_TRY(sync(state, ctx));
    return updated;
}

std::expected<incidents::Incident, DomainError> access_incident_unshare(
    AppState& state, std::string_view incident_id) {
    KLV_TRY(require_unlocked(state));
    incidents::Incident incident;
    std::optional<team_store::TeamVault> writable;
    {
        auto db = state.db.lock();
        incident = KLV_TRY(incidents::get(*db, incident_id));
        if (!incident.shared_org_id) return refuse(kNotSharedIncident);
        auto found = team_store::vault_for(*db, *incident.shared_org_id, "shared", std::nullopt);
        if (!found) return std::unexpected(DomainError::internal(found.error()));
        if (*found && (*found)->role == "writer") writable = std::move(*found);
        // A copy this device may not remove, or one it lost track of, stays where it is.
        if (!writable || !incident.shared_item_id)
            return incidents::set_shared(*db, incident.id, std::nullopt);
    }
    const auto ctx = KLV_TRY(context(state));
    KLV_TRY(admin_org(ctx, *incident.shared_org_id));
    incidents::Incident updated;
    {
        auto db = state.db.lock();
        if (auto written = team_sync::write_item(*db, writable->vault_id, *incident.shared_item_id,
                                                 TeamItem::tombstone(TeamItemKind::Incident));
            !written)
            return std::unexpected(DomainError::internal(written.error()));
        updated = KLV_TRY(incidents::set_shared(*db, incident.id, std::nullopt));
    }
    KLV_TRY(sync(state, ctx));
    return updated;
}

void register_incident_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    table.add_blocking("access_incident_share",
                       [](AppState& state, Arg<"org_id", std::string> org_id,
                          Arg<"incident_id", std::string> incident_id) {
                           return access_incident_share(state, *org_id, *incident_id);
                       });
    table.add_blocking("access_incident_unshare",
                       [](AppState& state, Arg<"incident_id", std::string> incident_id) {
                           return access_incident_unshare(state, *incident_id);
                       });
}

}  // namespace klv::commands::access
