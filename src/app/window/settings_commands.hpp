#pragma once
// The page's settings commands: settings_get (with the organisation's retention cap applied to
// what is shown) and settings_save (machine policy overrides, checks, the retention cap, the
// start-at-login entry, the store, the audit of weakened settings and the services told).
#include <expected>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/shell/shell.hpp"
#include "store/settings/app_settings.hpp"

namespace klv::commands::settings {

inline constexpr std::string_view kChangedEvent = "settings://changed";

std::expected<AppSettings, DomainError> settings_get(AppState& state);
std::expected<AppSettings, DomainError> settings_save(AppState& state, AppSettings settings);

// The texts of the changes from `before` to `after` that weaken security or privacy, in the
// order the audit detail lists them.
std::vector<std::string> weakenings(const AppSettings& before, const AppSettings& after);

// Sends the settings to every page as settings://changed; failures are dropped.
void announce_external(shell::App& app, const AppSettings& settings);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::settings
