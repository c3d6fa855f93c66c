#include "operations/health/monitor/install.hpp"

#include <memory>

#include "app/startup_report/startup_report.hpp"
#include "operations/health/health_state.hpp"
#include "operations/health/monitor/monitor.hpp"

namespace klv::health_monitor {

void install(dispatch::Installer& installer) {
    installer.states.manage(std::make_shared<HealthState>());
    // A change of the rules or the settings wakes the monitor through its cell.
    auto cell = std::make_shared<WakeCell>();
    installer.states.manage(cell);
    register_reactions(installer.states.get<WakeCell>());
    installer.stop_worker(dispatch::WorkerStop::health_monitor, "health monitor", [] { stop(); });
    if (auto monitor = spawn(installer.states); !monitor)
        startup_report::warn("could not start the health monitor: " + monitor.error().display());
}

}  // namespace klv::health_monitor
