#include "app/window_policy/window_policy.hpp"

#include <fmt/format.h>

#include "app/dispatch/app_state.hpp"
#include "app/startup_report/startup_report.hpp"

namespace klv::window_policy {

ProtectionState PROTECTION;

bool content_protection_supported() {
    return false;
}

Status set_platform_content_protection(bool on) {
    // Leaving content unprotected is what the platform does anyway; only turning protection on
    // would claim something it cannot do.
    if (on) return fail(std::string(kNotSupportedMessage));
    return {};
}

void apply_to(ProtectableWindow& window, bool on) {
    auto done = window.set_content_protected(on);
    if (!done)
        startup_report::warn(
            fmt::format("could not set screen-capture protection to {} on window '{}': {}",
                        on ? "true" : "false", window.label(), done.error().display()));
}

void ProtectionState::apply_new(ProtectableWindow& window) const {
    apply_to(window, enabled());
}

void apply_window_policy(const dispatch::StateRegistry& states, WindowSet& windows,
                         const PolicyRule& rule, ProtectionState& state) {
    auto app = states.get<AppState>();
    if (!app) return;
    bool required = false;
    {
        auto db = app->db.lock();
        required = rule ? rule(*db) : false;
    }
    // Stored first: a window that becomes ready while the open ones are updated reads the new
    // value from its own hook.
    state.store(required);
    for (const auto& window : windows.windows())
        if (window) apply_to(*window, required);
}

Plugin plugin_for(ProtectionState& state) {
    return Plugin{std::string(kPluginName),
                  [&state](ProtectableWindow& window) { state.apply_new(window); }};
}

}  // namespace klv::window_policy
