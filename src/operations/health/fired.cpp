#include "operations/health/fired.hpp"

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"

namespace klv::fired_alerts {

Staged<Stage, Reaction>& reactions() {
    static Staged<Stage, Reaction> registry;
    return registry;
}

void hand_off(dispatch::AppHandle app, const Batch& batch, Stages stages) {
    if (batch.alerts.empty()) return;
    for (const auto& entry : reactions().ordered()) {
        if (!entry.step) continue;
        if (entry.stage == Stage::runbooks && !stages.runbooks) continue;
        if (entry.stage == Stage::delivery && !stages.delivery) continue;
        try {
            entry.step(app, batch);
        } catch (const std::exception& e) {
            startup_report::warn(fmt::format("fired alerts: {} failed: {}", entry.name, e.what()));
        } catch (...) {
            startup_report::warn(
                fmt::format("fired alerts: {} failed: unknown exception", entry.name));
        }
    }
}

}  // namespace klv::fired_alerts
