#include "operations/health/health_state.hpp"

#include <utility>

#include "base/try.hpp"

namespace klv {

namespace hc = health_collector;

bool HealthState::heavy_due(std::string_view server_id) {
    std::lock_guard lock(heavy_mutex_);
    const auto it = heavy_.find(server_id);
    return it == heavy_.end() || it->second.light_count + 1 >= kHeavyEvery;
}

hc::HeavySections HealthState::heavy_sections(std::string_view server_id,
                                              const hc::Sections* sections) {
    std::lock_guard lock(heavy_mutex_);
    auto it = heavy_.find(server_id);
    if (it == heavy_.end()) it = heavy_.emplace(std::string(server_id), hc::HeavySections{}).first;
    if (sections)
        it->second = hc::parse_heavy(*sections);
    else
        ++it->second.light_count;
    return it->second;
}

hc::HealthSnapshot HealthState::build_snapshot(std::string_view server_id,
                                               const hc::Sections& sections, bool heavy) {
    const std::int64_t now_ms = clock_->wall_ms();
    const hc::HeavySections cache = heavy_sections(server_id, heavy ? &sections : nullptr);
    hc::HealthSnapshot snapshot = hc::snapshot_of(sections, cache, now_ms);
    const hc::Sample current = hc::sample_of(sections, snapshot);
    {
        std::lock_guard lock(samples_mutex_);
        std::optional<hc::Sample> previous;
        if (const auto it = samples_.find(server_id); it != samples_.end()) previous = it->second;
        hc::derive(snapshot, current, previous);
        samples_.insert_or_assign(std::string(server_id), current);
    }
    snapshot.warnings = hc::build_warnings(snapshot);
    return snapshot;
}

Result<hc::HealthSnapshot> HealthState::collect(const models::Server& server,
                                                const Runner& runner) {
    const bool heavy = heavy_due(server.id);
    const auto markers = service_inventory::Markers::fresh();
    auto run = KLV_TRY(runner(hc::probe_script(heavy, markers)));
    auto sections = KLV_TRY(hc::validated_sections(std::move(run).output(), markers));
    return build_snapshot(server.id, sections, heavy);
}

void HealthState::forget(std::string_view server_id) {
    {
        std::lock_guard lock(samples_mutex_);
        if (const auto it = samples_.find(server_id); it != samples_.end()) samples_.erase(it);
    }
    std::lock_guard lock(heavy_mutex_);
    if (const auto it = heavy_.find(server_id); it != heavy_.end()) heavy_.erase(it);
}

void HealthState::keep_only(const std::unordered_set<std::string>& ids) {
    {
        std::lock_guard lock(samples_mutex_);
        std::erase_if(samples_, [&](const auto& e) { return !ids.contains(e.first); });
    }
    std::lock_guard lock(heavy_mutex_);
    std::erase_if(heavy_, [&](const auto& e) { return !ids.contains(e.first); });
}

std::optional<hc::Sample> HealthState::sample_of(std::string_view server_id) {
    std::lock_guard lock(samples_mutex_);
    if (const auto it = samples_.find(server_id); it != samples_.end()) return it->second;
    return std::nullopt;
}

std::optional<hc::HeavySections> HealthState::cached(std::string_view server_id) {
    std::lock_guard lock(heavy_mutex_);
    if (const auto it = heavy_.find(server_id); it != heavy_.end()) return it->second;
    return std::nullopt;
}

}  // namespace klv
