#include "team/presence/servers.hpp"

#include <set>

#include "base/try.hpp"
#include "team/store/team_store.hpp"
#include "team/sync/notes.hpp"

namespace klv::presence {

Result<std::vector<TeamServer>> team_servers(sqlite::Connection& c, std::string_view account_id) {
    std::set<std::string> ids;
    for (auto& [id, grant] : KLV_TRY(team_store::managed_servers(c)))
        ids.insert(std::move(id));
    auto linked = KLV_TRY(c.prepare(
        "SELECT DISTINCT local_server_id FROM org_inventory_links ORDER BY local_server_id"));
    while (KLV_TRY(linked.step()))
        ids.insert(linked.column_text(0));
    std::vector<TeamServer> out;
    for (const auto& id : ids) {
        auto where = KLV_TRY(team_notes::spot(c, id, account_id));
        if (where) out.push_back(TeamServer{id, where->org_id, where->server_ref});
    }
    return out;
}

}  // namespace klv::presence
