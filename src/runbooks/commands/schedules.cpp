#include "runbooks/commands/schedules.hpp"

#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "base/local_time/local_time.hpp"
#include "runbooks/cron/cron.hpp"

namespace klv::commands::schedules {

using dispatch::Arg;

DomainError cron_error(std::string_view message) {
    return DomainError::validation("cron", message);
}

void register_commands(dispatch::CommandTable& table, clock::Clock& clock) {
    table.add("runbook_schedule_preview_cron",
              [&clock](Arg<"cron", std::string> cron)
                  -> std::expected<std::vector<std::string>, DomainError> {
                  const auto now = std::chrono::floor<std::chrono::seconds>(clock.wall_now());
                  auto runs = runbook_schedules::preview_runs(*cron, now, local_time::local_zone());
                  if (!runs) return std::unexpected(cron_error(runs.error()));
                  return std::move(*runs);
              });
}

}  // namespace klv::commands::schedules
