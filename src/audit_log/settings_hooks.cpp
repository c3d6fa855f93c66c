#include "audit_log/settings_hooks.hpp"

#include <utility>

#include "audit_log/text.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::audit_log {

void install_settings_hooks(PresetSource preset) {
    if (!preset) preset = managed_preset::current;
    settings::set_forced_settings_source([preset = std::move(preset)] {
        const managed_preset::ManagedPreset& machine = preset();
        return settings::forced_from_policy(
            machine.telemetry_enabled, machine.automatic_update_checks, machine.update_channel);
    });
    settings::set_full_command_text_sink([](bool value) { FULL_COMMAND_TEXT.store(value); });
    // A load that ran before the sink was installed has already published its value.
    FULL_COMMAND_TEXT.store(settings::full_command_text());
}

}  // namespace klv::audit_log
