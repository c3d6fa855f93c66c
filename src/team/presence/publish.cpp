#include "team/presence/publish.hpp"

#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "team/presence/servers.hpp"
#include "team/presence/state.hpp"

namespace klv::presence {

using Clock = std::chrono::system_clock;

std::string utc_seconds(Clock::time_point t) {
    return time::format_rfc3339(t, time::Fraction::kNone, time::Offset::kZ);
}

namespace {

using View = std::map<std::string, std::vector<PresenceEntry>>;

View view_of(const std::map<std::string, Snapshot>& snapshots) {
    View out;
    for (const auto& [org, snap] : snapshots)
        out.emplace(org, snap.entries);
    return out;
}

std::map<std::string, nlohmann::json> uploads(const std::vector<TeamServer>& servers,
                                              const OpenSince& open, bool share) {
    std::map<std::string, nlohmann::json> lists;
    for (const auto& s : servers)
        lists.emplace(s.org_id, nlohmann::json::array());
    if (!share) return lists;
    std::set<std::tuple<std::string, std::string, std::string>> sent;
    // Both are ordered by server id, so one walk pairs each tab with its profile's organisations.
    for (const auto& [session, since] : open)
        for (const auto& s : servers) {
            if (s.server_id != session.server_id) continue;
            auto& list = lists[s.org_id];
            if (list.size() >= kMaxUploadSessions) continue;
            // Two profiles of one organisation server with the same kind of tab are one session:
            // the profile that sorts first gives its time.
            if (!sent.emplace(s.org_id, s.server_ref, session.kind).second) continue;
            list.push_back({{"kind", session.kind},
                            {"server_ref", s.server_ref},
                            {"started_at", utc_seconds(since)}});
        }
    return lists;
}

}  // namespace

bool publish(const team_sync::TeamApi& client, SharedDatabase& db, std::string_view account_id,
             bool share, Clock::time_point now, const Verifier& verifier) {
    std::vector<TeamServer> servers;
    {
        auto lock = db.lock();
        if (auto found = team_servers(*lock, account_id)) servers = std::move(*found);
    }
    OpenSince open;
    {
        auto& cache = STATE();
        std::lock_guard hold(cache.mutex);
        open = cache.open_union();
    }
    std::map<std::string, Snapshot> fresh_snapshots;
    for (auto& [org, list] : uploads(servers, open, share)) {
        const nlohmann::json body = {{"sessions", std::move(list)}};
        auto reply = client.org("PUT", fmt::format("/v1/orgs/{}/presence", org), body);
        if (!reply || !reply->is_object()) continue;
        auto member = reply->find("presence");
        if (member == reply->end() || !member->is_string()) continue;
        auto verified = verifier(member->get_ref<const std::string&>());
        if (!verified) continue;
        auto snapshot = parse(verified->payload, verified->device_id, org, now);
        if (!snapshot) continue;
        fresh_snapshots.emplace(org, std::move(*snapshot));
    }
    auto& cache = STATE();
    std::lock_guard hold(cache.mutex);
    const bool changed = view_of(cache.snapshots) != view_of(fresh_snapshots);
    cache.snapshots = std::move(fresh_snapshots);
    return changed;
}

}  // namespace klv::presence
