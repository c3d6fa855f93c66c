#pragma once
// The two process-wide seams of the settings store, installed once by the start-up wiring:
//  - the values the machine policy file forces (telemetry, automatic update checks, update
//    channel) are applied to every loaded settings record;
//  - the setting `audit_full_command_text` is mirrored into the audit log's FULL_COMMAND_TEXT
//    flag whenever the settings are loaded or saved.

#include <functional>

#include "policy/managed_preset/managed_preset.hpp"

namespace klv::audit_log {

using PresetSource = std::function<const managed_preset::ManagedPreset&()>;

// Installs both seams; the forced values come from `preset` (the machine policy file read once
// per process by default).
void install_settings_hooks(PresetSource preset = managed_preset::current);

}  // namespace klv::audit_log
