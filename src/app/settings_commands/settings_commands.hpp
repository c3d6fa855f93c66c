#pragma once
// The page's settings commands: settings_get (with the organisation's retention cap applied to
// what is shown) and settings_save (machine policy overrides, checks, the retention cap, the
// start-at-login entry, the store, the audit of weakened settings and the subsystems told).
//
// Module klv_settings_commands (src/app/settings_commands/): `settings_get`/`settings_save`
// (machine-policy overrides, checks, the organisation's retention cap, the start-at-login entry,
// the audit of refusals and weakened settings), the `Saved` reactions (health monitor, window,
// tray), `announce_external`.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "store/settings/app_settings.hpp"

namespace klv::commands::settings {

// What other subsystems do once settings were saved, in this order; each adds its reaction from
// its own folder.
enum class Saved {
    health_monitor,  // wake the background health monitor
    window,          // the window's copy of keep_running_in_background
    tray,            // rebuild the tray menu
};
using SavedReaction = std::function<void(const AppSettings&)>;
void add_reaction(Saved stage, std::string name, SavedReaction reaction);
// Runs the reactions in stage order; one that throws is logged and the next runs.
void run_saved(const AppSettings& settings);
void clear_reactions();

inline constexpr std::string_view kChangedEvent = "settings://changed";

std::expected<AppSettings, DomainError> settings_get(AppState& state);
std::expected<AppSettings, DomainError> settings_save(AppState& state, AppSettings settings);

// The texts of the changes from `before` to `after` that weaken security or privacy, in the
// order the audit detail lists them.
std::vector<std::string> weakenings(const AppSettings& before, const AppSettings& after);

// Sends the settings to every page as settings://changed (settings changed outside the page);
// failures are dropped.
void announce_external(const AppSettings& settings);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::settings
