#pragma once
// The shared copy of an incident in its organisation's shared vault, and the incidents other
// members shared with this device. The team vaults are reached through one seam, SharedVaults:
// until a team store is installed behind it, this device holds no shared vault and no link, and
// refuses writes.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "operations/incidents/store.hpp"
#include "operations/incidents/timeline.hpp"
#include "team/items/incident.hpp"

namespace klv::incidents {

inline constexpr std::size_t kSharedEventBudget = 192512;
inline constexpr std::string_view kNoSharedVault =
    "this device does not hold the organization's shared vault";

struct SharedVault {
    std::string vault_id;
    std::string org_id;
};

// What the shared copy needs of the team vaults, on the caller's locked connection.
class SharedVaults {
  public:
    virtual ~SharedVaults() = default;
    // The device's vaults of purpose "shared", in the team store's order.
    virtual Result<std::vector<SharedVault>> shared_vaults(sqlite::Connection& c) = 0;
    // The organisation's shared vault, nothing when this device does not hold it.
    virtual Result<std::optional<SharedVault>> shared_vault_of(sqlite::Connection& c,
                                                               std::string_view org_id) = 0;
    // The organisation-inventory entries linked to a local server, as (organisation id,
    // reference), ordered by organisation id, then reference.
    virtual Result<std::vector<std::pair<std::string, std::string>>> links_of(
        sqlite::Connection& c, std::string_view server_id) = 0;
    // The live "incident" items of a vault, as (item id, data); deleted or unreadable ones left
    // out.
    virtual Result<std::vector<std::pair<std::string, team_items::IncidentData>>> incident_items(
        sqlite::Connection& c, const SharedVault& vault) = 0;
    // Writes the item's body when it differs from the stored one; true when it wrote.
    virtual Result<bool> write_if_changed(sqlite::Connection& c, const SharedVault& vault,
                                          std::string_view item_id,
                                          const team_items::IncidentData& data) = 0;
};

// Installs the team vaults behind the seam (null puts back the default, which holds nothing).
void set_shared_vaults(std::shared_ptr<SharedVaults> vaults);
std::shared_ptr<SharedVaults> shared_vaults();

struct SharedIncident {
    std::string item_id;
    std::string org_id;
    std::string title;
    std::string status;
    std::string severity;
    std::optional<std::string> owner;
    std::vector<team_items::IncidentServer> servers;
    std::string started_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> mitigated_at;
    std::optional<std::string> resolved_at;
    std::vector<IncidentEvent> events;
    std::uint32_t omitted_events = 0;

    bool operator==(const SharedIncident&) const = default;
};

struct SharedIncidentDetail {
    SharedIncident shared;  // without its events
    std::vector<TimelineEntry> timeline;

    bool operator==(const SharedIncidentDetail&) const = default;
};

// The copy's content: the servers by name and reference, the events (their servers as
// references) chosen within the budget, what was written for the incident first, then put in
// timeline order.
Result<team_items::IncidentData> shared_snapshot(sqlite::Connection& c, const Incident& incident,
                                                 SharedVaults& vaults, const std::string& org_id);
// Writes the copy of a shared incident when it changed; false when not shared or unchanged.
Result<bool> republish(sqlite::Connection& c, const Incident& incident);
// Records where the copy lives, or clears it; updated_at keeps its value.
Outcome<Incident> set_shared(sqlite::Connection& c, std::string_view incident_id,
                             std::optional<std::pair<std::string, std::string>> where);
// The incidents other members shared: unresolved first, newest update first; never this
// device's own copies.
Outcome<std::vector<SharedIncident>> shared_items(sqlite::Connection& c);

}  // namespace klv::incidents

template <>
struct klv::records::Schema<klv::incidents::SharedIncident> {
    using R = klv::incidents::SharedIncident;
    static constexpr std::string_view name = "SharedIncident";
    static constexpr auto fields =
        std::tuple{field("item_id", &R::item_id, kRequired),
                   field("org_id", &R::org_id, kRequired),
                   field("title", &R::title, kRequired),
                   field("status", &R::status, kRequired),
                   field("severity", &R::severity, kRequired),
                   field("owner", &R::owner),
                   field("servers", &R::servers, kRequired),
                   field("started_at", &R::started_at, kRequired),
                   field("created_at", &R::created_at, kRequired),
                   field("updated_at", &R::updated_at, kRequired),
                   field("mitigated_at", &R::mitigated_at),
                   field("resolved_at", &R::resolved_at),
                   field("events", &R::events, kRequired),
                   field("omitted_events", &R::omitted_events, kRequired)};
};

template <>
struct klv::records::Schema<klv::incidents::SharedIncidentDetail> {
    using R = klv::incidents::SharedIncidentDetail;
    static constexpr std::string_view name = "SharedIncidentDetail";
    static constexpr auto fields = std::tuple{field("shared", &R::shared, kRequired),
                                              field("timeline", &R::timeline, kRequired)};
};
