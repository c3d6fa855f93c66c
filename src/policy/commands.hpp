#pragma once
// The policy commands of the page: `policy_status` (the effective policy with its sources and what
// this platform can do against screen capture) and `managed_preset_status` (what was taken from
// the machine policy file and what was ignored).

#include <functional>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_table.hpp"
#include "policy/managed_preset/managed_preset.hpp"

namespace klv::policy {

// The machine policy file as the commands see it (the file read once per process by default).
using PresetSource = std::function<const managed_preset::ManagedPreset&()>;

void register_commands(dispatch::CommandTable& table,
                       PresetSource preset = managed_preset::current);

// `managed_preset_status`: the seven keys of the preset, always all present, in their order.
nlohmann::ordered_json managed_preset_status(const managed_preset::ManagedPreset& preset);

}  // namespace klv::policy
