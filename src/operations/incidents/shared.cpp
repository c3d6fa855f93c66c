#include "operations/incidents/shared.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/try.hpp"
#include "operations/incidents/events.hpp"

namespace klv::incidents {

namespace {

// Until a team store is installed: no vault, no link, no write.
class NoTeamVaults final : public SharedVaults {
  public:
    Result<std::vector<SharedVault>> shared_vaults(sqlite::Connection&) override {
        return std::vector<SharedVault>{};
    }
    Result<std::optional<SharedVault>> shared_vault_of(sqlite::Connection&,
                                                       std::string_view) override {
        return std::optional<SharedVault>{};
    }
    Result<std::vector<std::pair<std::string, std::string>>> links_of(sqlite::Connection&,
                                                                      std::string_view) override {
        return std::vector<std::pair<std::string, std::string>>{};
    }
    Result<std::vector<std::pair<std::string, team_items::IncidentData>>> incident_items(
        sqlite::Connection&, const SharedVault&) override {
        return std::vector<std::pair<std::string, team_items::IncidentData>>{};
    }
    Result<bool> write_if_changed(sqlite::Connection&, const SharedVault&, std::string_view,
                                  const team_items::IncidentData&) override {
        return fail(std::string(kNoSharedVault));
    }
};

struct Seam {
    std::mutex mutex;
    std::shared_ptr<SharedVaults> vaults = std::make_shared<NoTeamVaults>();
};

Seam& seam() {
    static Seam s;
    return s;
}

// A store failure as text for the caller's log line.
template <class T>
Result<T> plain(Outcome<T> r) {
    if (!r)
        return std::unexpected(Error(
            fmt::format("{} (correlation {})", r.error().message(), r.error().correlation_id())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

template <class T>
Outcome<T> internal(Result<T> r) {
    if (!r) return std::unexpected(DomainError::internal(r.error()));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace

void set_shared_vaults(std::shared_ptr<SharedVaults> vaults) {
    std::lock_guard lock(seam().mutex);
    seam().vaults = vaults ? std::move(vaults) : std::make_shared<NoTeamVaults>();
}

std::shared_ptr<SharedVaults> shared_vaults() {
    std::lock_guard lock(seam().mutex);
    return seam().vaults;
}

Result<team_items::IncidentData> shared_snapshot(sqlite::Connection& c, const Incident& incident,
                                                 SharedVaults& vaults, const std::string& org_id) {
    team_items::IncidentData data;
    data.title = incident.title;
    data.status = incident.status;
    data.severity = incident.severity;
    data.owner = incident.owner;
    data.started_at = incident.started_at;
    data.created_at = incident.created_at;
    data.updated_at = incident.updated_at;
    data.mitigated_at = incident.mitigated_at;
    data.resolved_at = incident.resolved_at;

    std::map<std::string, std::string> refs;
    for (const auto& id : incident.server_ids) {
        std::optional<std::string> ref;
        for (const auto& [org, reference] : KLV_TRY(vaults.links_of(c, id)))
            if (org == org_id) {
                ref = reference;
                refs.emplace(id, reference);
                break;
            }
        auto name = KLV_TRY(plain(server_name(c, id)));
        data.servers.push_back({name.value_or(""), std::move(ref)});
    }

    auto stored = KLV_TRY(plain(events(c, incident.id)));
    for (auto& e : stored) {
        if (!e.server_id) continue;
        const auto it = refs.find(*e.server_id);
        e.server_id = it == refs.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    std::stable_sort(stored.begin(), stored.end(), snapshot_before);
    std::vector<IncidentEvent> kept;
    std::size_t remaining = kSharedEventBudget;
    for (auto& e : stored) {
        const std::size_t size = records::write(e).size();
        if (size < remaining) {
            remaining -= size + 1;
            kept.push_back(std::move(e));
        }
    }
    data.omitted_events = std::uint32_t(std::min<std::size_t>(
        stored.size() - kept.size(), std::numeric_limits<std::uint32_t>::max()));
    for (auto& t : timeline(kept))
        data.events.push_back({std::move(t.id), std::move(t.kind), std::move(t.at),
                               std::move(t.server_id), std::move(t.ref_id), std::move(t.summary),
                               std::move(t.verdict), std::move(t.author), t.clock_offset_ms});
    return data;
}

Result<bool> republish(sqlite::Connection& c, const Incident& incident) {
    if (!incident.shared_org_id || !incident.shared_item_id) return false;
    const auto vaults = shared_vaults();
    const auto vault = KLV_TRY(vaults->shared_vault_of(c, *incident.shared_org_id));
    if (!vault) return fail(std::string(kNoSharedVault));
    const auto data = KLV_TRY(shared_snapshot(c, incident, *vaults, *incident.shared_org_id));
    return vaults->write_if_changed(c, *vault, *incident.shared_item_id, data);
}

Outcome<Incident> set_shared(sqlite::Connection& c, std::string_view incident_id,
                             std::optional<std::pair<std::string, std::string>> where) {
    Incident incident = KLV_TRY(get(c, incident_id));
    incident.shared_org_id = where ? std::optional<std::string>(where->first) : std::nullopt;
    incident.shared_item_id = where ? std::optional<std::string>(where->second) : std::nullopt;
    KLV_TRY(save(c, incident));
    return incident;
}

Outcome<std::vector<SharedIncident>> shared_items(sqlite::Connection& c) {
    std::set<std::string> own;
    for (const auto& i : KLV_TRY(list(c)))
        if (i.shared_item_id) own.insert(*i.shared_item_id);
    const auto vaults = shared_vaults();
    std::vector<SharedIncident> out;
    for (const auto& vault : KLV_TRY(internal(vaults->shared_vaults(c)))) {
        for (auto& [item_id, d] : KLV_TRY(internal(vaults->incident_items(c, vault)))) {
            if (own.contains(item_id)) continue;
            out.push_back({item_id, vault.org_id, std::move(d.title), std::move(d.status),
                           std::move(d.severity), std::move(d.owner), std::move(d.servers),
                           std::move(d.started_at), std::move(d.created_at),
                           std::move(d.updated_at), std::move(d.mitigated_at),
                           std::move(d.resolved_at), std::move(d.events), d.omitted_events});
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const SharedIncident& a, const SharedIncident& b) {
        const bool ra = a.status == "resolved", rb = b.status == "resolved";
        if (ra != rb) return rb;
        return a.updated_at > b.updated_at;
    });
    return out;
}

}  // namespace klv::incidents
