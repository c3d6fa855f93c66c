#include "policy/commands.hpp"

#include <optional>

#include "app/dispatch/app_state.hpp"
#include "policy/effective.hpp"
#include "policy/status.hpp"

namespace klv::policy {

nlohmann::ordered_json managed_preset_status(const managed_preset::ManagedPreset& preset) {
    return preset.to_json();
}

void register_commands(dispatch::CommandTable& table, PresetSource preset) {
    if (!preset) preset = managed_preset::current;
    // Only reads; the gate keeps it from a locked workspace, and it has no refusal of its own.
    table.add("policy_status", [preset](AppState& state) -> nlohmann::ordered_json {
        std::optional<Organization> organization;
        {
            auto db = state.db.lock();
            organization = applying_organization(*db);
        }
        return commands::business::policy_status_for(organization, preset());
    });
    // Cannot fail: what the machine file got wrong is listed in "problems".
    table.add("managed_preset_status",
              [preset]() -> nlohmann::ordered_json { return managed_preset_status(preset()); });
}

}  // namespace klv::policy
