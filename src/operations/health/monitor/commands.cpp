#include "operations/health/monitor/commands.hpp"

#include <expected>

#include "app/dispatch/app_state.hpp"
#include "operations/health/monitor/dashboard.hpp"
#include "operations/health/monitor/monitor.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::health {

void register_monitor_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    table.add("health_monitor_status", [&clock]() -> health_monitor::MonitorStatus {
        return health_monitor::status(clock);
    });

    table.add("operator_dashboard_summary",
              [&clock](AppState& state) -> std::expected<dashboard::DashboardSummary, DomainError> {
                  auto db = state.db.read();
                  auto summary = dashboard::summary_at(*db, clock.wall_now());
                  if (!summary) return std::unexpected(DomainError::internal(summary.error()));
                  return std::move(*summary);
              });
}

}  // namespace klv::commands::health
