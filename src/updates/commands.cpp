#include "updates/commands.hpp"

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "store/domain_error/domain_error.hpp"
#include "updates/telemetry/telemetry.hpp"

namespace klv::commands::updates {

using dispatch::Arg;

void register_commands(dispatch::CommandTable& table) {
    table.add(
        "telemetry_record",
        [](AppState& state, Arg<"name", std::string> name,
           Arg<"properties", nlohmann::json> properties) -> std::expected<void, DomainError> {
            if (auto ok = require_unlocked(state); !ok) return std::unexpected(ok.error());
            auto db = state.db.lock();
            auto recorded = telemetry::record_from_page(*db, *name, *properties);
            if (!recorded)
                return std::unexpected(DomainError::validation("telemetry", recorded.error()));
            return {};
        });
}

}  // namespace klv::commands::updates
