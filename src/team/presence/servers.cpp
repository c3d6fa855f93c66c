#include "team/presence/servers.hpp"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/try.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::presence {

namespace {

// What one organisation holds for this member, read once however many servers it shares.
struct OrgView {
    std::map<std::string, std::string> grant_refs;  // grant id -> server reference
    bool has_access_vault = false;
    bool has_inventory_vault = false;
};

struct Managed {
    std::optional<std::string> org_id;
    std::string grant_id;
};

Result<OrgView*> view_of(sqlite::Connection& c, std::map<std::string, OrgView>& views,
                         const std::string& org, std::string_view account_id) {
    auto [at, added] = views.try_emplace(org);
    if (!added) return &at->second;
    OrgView& view = at->second;
    auto access = KLV_TRY(team_store::vault_for(c, org, "access", std::string(account_id)));
    if (access) {
        view.has_access_vault = true;
        // The first live grant of an id wins, as the vault lists them.
        for (auto& [id, item] : KLV_TRY(
                 team_sync::live_items(c, access->vault_id, team_items::TeamItemKind::AccessGrant)))
            if (const auto* grant = item.get<team_items::AccessGrantData>())
                view.grant_refs.emplace(grant->grant_id, grant->server_ref);
    }
    view.has_inventory_vault =
        KLV_TRY(team_store::vault_for(c, org, "inventory", std::nullopt)).has_value();
    return &view;
}

}  // namespace

// One read of the managed servers, one of the links and one of each organisation's vaults and
// grants: a per-server lookup rereads an access vault's grants for every server it grants.
Result<std::vector<TeamServer>> team_servers(sqlite::Connection& c, std::string_view account_id) {
    std::map<std::string, Managed> managed;
    {
        auto rows = KLV_TRY(c.prepare(
            "SELECT id, org_id, org_grant_id FROM servers WHERE org_grant_id IS NOT NULL"));
        while (KLV_TRY(rows.step()))
            managed.try_emplace(rows.column_text(0),
                                Managed{rows.column_optional_text(1), rows.column_text(2)});
    }
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> links;
    {
        auto rows =
            KLV_TRY(c.prepare("SELECT local_server_id, org_id, server_ref FROM org_inventory_links "
                              "ORDER BY local_server_id, org_id, server_ref"));
        while (KLV_TRY(rows.step())) {
            if (rows.is_null(0) || rows.is_null(1) || rows.is_null(2))
                return fail("an inventory link column is null");
            links[rows.column_text(0)].emplace_back(rows.column_text(1), rows.column_text(2));
        }
    }
    std::set<std::string> ids;
    for (const auto& [id, m] : managed)
        ids.insert(id);
    for (const auto& [id, l] : links)
        ids.insert(id);

    std::map<std::string, OrgView> views;
    std::vector<TeamServer> out;
    for (const auto& id : ids) {
        // A server a grant put here is known only through that grant, never through a link.
        if (auto m = managed.find(id); m != managed.end()) {
            if (!m->second.org_id) continue;
            const auto* view = KLV_TRY(view_of(c, views, *m->second.org_id, account_id));
            if (!view->has_access_vault) continue;
            if (auto ref = view->grant_refs.find(m->second.grant_id); ref != view->grant_refs.end())
                out.push_back(TeamServer{id, *m->second.org_id, ref->second});
            continue;
        }
        for (const auto& [org, ref] : links[id]) {
            const auto* view = KLV_TRY(view_of(c, views, org, account_id));
            if (!view->has_inventory_vault) continue;
            out.push_back(TeamServer{id, org, ref});
            break;
        }
    }
    return out;
}

}  // namespace klv::presence
