#pragma once
// The per-server state of health collection, for the life of the process: each server's previous
// probe (for CPU busy percent and rates) and the cache of its heavy sections with the light
// probes made since. Both maps have their own lock; no call holds both, and none is held across
// a remote run. The monitor and the on-demand commands share one HealthState, so either's rates
// are measured against the other's previous probe.
//
// Module klv_health (src/operations/health/): `klv::HealthState` (`health_state.hpp`), the health
// monitor's wake cell (`health_monitor::WakeCell`: a flag, mutex and condition variable,
// a managed state the health install registers; `health_monitor::wake(states)` wakes it) and the
// hand-off of fired alerts
// (`fired_alerts::Batch` with its `Source`, `reactions()`: a `Staged` with the stages `runbooks`
// then `delivery`, `hand_off`), to which every raiser hands what it fired and where delivery and
// alert-started runbooks add their step; `health_monitor::within` (`within.hpp`).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/server.hpp"
#include "operations/health/collector/health_probe.hpp"
#include "operations/health/collector/health_snapshot.hpp"
#include "ssh/remote_run.hpp"

namespace klv {

class HealthState {
  public:
    // Named in the error of a command whose state is not registered yet.
    static constexpr std::string_view kStateName = "HealthState";

    // Heavy sections again after this many probes (one heavy, then five light).
    static constexpr std::uint64_t kHeavyEvery = 6;

    using Runner = std::function<Result<ssh_manager::RemoteRun>(std::string_view script)>;

    // `clock` stamps each snapshot's collection time (wall).
    explicit HealthState(clock::Clock& clock = clock::system()) : clock_(&clock) {}
    HealthState(const HealthState&) = delete;
    HealthState& operator=(const HealthState&) = delete;

    // Whether the server's next probe must carry the heavy sections.
    bool heavy_due(std::string_view server_id);
    // The server's cached heavy sections: refreshed from `sections` after a heavy probe, the
    // light count raised after a light one (nothing given).
    health_collector::HeavySections heavy_sections(std::string_view server_id,
                                                   const health_collector::Sections* sections);
    // The snapshot of one validated probe; replaces the server's previous sample.
    health_collector::HealthSnapshot build_snapshot(std::string_view server_id,
                                                    const health_collector::Sections& sections,
                                                    bool heavy);
    // One whole collection over the caller's runner: the runner's error or the probe's reason
    // comes back unchanged, and neither changes the state.
    Result<health_collector::HealthSnapshot> collect(const models::Server& server,
                                                     const Runner& runner);

    void forget(std::string_view server_id);
    // Drops every server not in `ids`.
    void keep_only(const std::unordered_set<std::string>& ids);

    // For tests: the server's previous sample and cache entry.
    std::optional<health_collector::Sample> sample_of(std::string_view server_id);
    std::optional<health_collector::HeavySections> cached(std::string_view server_id);

  private:
    clock::Clock* clock_;
    std::mutex samples_mutex_;
    std::map<std::string, health_collector::Sample, std::less<>> samples_;
    std::mutex heavy_mutex_;
    std::map<std::string, health_collector::HeavySections, std::less<>> heavy_;
};

}  // namespace klv
