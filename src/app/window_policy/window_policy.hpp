#pragma once
// Screen-capture protection of the application's windows, driven by the organisation's boolean
// policy rule "capture.screen_protection". One process-wide flag holds the last answer of the
// policy; every open window gets it when the policy is evaluated and every new window as soon as
// it is ready. The window shell reaches this module through `ProtectableWindow` (one open window)
// and `WindowSet` (the open windows); the policy module supplies the rule as a `PolicyRule`.
//
// Linux desktops (X11 and Wayland) give an application no way to keep its window content out of
// screenshots or screen sharing. The shell's protect operation therefore answers
// `set_platform_content_protection`: switching protection off succeeds, switching it on reports
// "not supported on this platform", which is logged as the usual per-window warning, so a
// required protection is never reported as in force.
//
// Module klv_window_policy (src/app/window_policy/): screen-capture protection: the process-wide
// flag, applying the rule to every window; this platform cannot protect content and says so.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/state_registry.hpp"
#include "base/error.hpp"
#include "store/database.hpp"

namespace klv::window_policy {

inline constexpr std::string_view kRuleKey = "capture.screen_protection";
inline constexpr std::string_view kPluginName = "window-policy";
inline constexpr std::string_view kNotSupportedMessage = "not supported on this platform";

// One window of the application as this module sees it.
class ProtectableWindow {
  public:
    virtual ~ProtectableWindow() = default;
    virtual std::string label() const = 0;
    // The shell's content-protection operation: on or off, success or the shell's error.
    virtual Status set_content_protected(bool on) = 0;
};

// The application's open windows ("main" and every detached workspace window).
class WindowSet {
  public:
    virtual ~WindowSet() = default;
    virtual std::vector<std::shared_ptr<ProtectableWindow>> windows() = 0;
};

// Whether the current policy requires the rule; called with the database lock held. The policy
// module gives it as `policy::policy_requires(connection, kRuleKey)`: true only for the rule
// present as a boolean set to true.
using PolicyRule = std::function<bool(database::Connection&)>;

// Whether this platform can keep window content out of screen captures (never, on Linux).
bool content_protection_supported();
// The content-protection operation of this platform, for the shell's windows.
Status set_platform_content_protection(bool on);

class ProtectionState {
  public:
    bool enabled() const { return flag_.load(std::memory_order_acquire); }
    void store(bool on) { flag_.store(on, std::memory_order_release); }
    // Applies the current flag to one window; an error is logged as a warning.
    void apply_new(ProtectableWindow& window) const;

  private:
    std::atomic<bool> flag_{false};
};

// The process-wide protection state.
extern ProtectionState PROTECTION;

// Sets the window's protection to `on`; logs the warning on an error. Returns nothing.
void apply_to(ProtectableWindow& window, bool on);

// Evaluates the rule (under the database lock, only while it is evaluated), stores the answer in
// `state` before any window is touched, then applies it to every open window. Does nothing when
// AppState is not registered.
void apply_window_policy(const dispatch::StateRegistry& states, WindowSet& windows,
                         const PolicyRule& rule, ProtectionState& state = PROTECTION);

// The shell plugin "window-policy": its window-ready hook applies the current flag of `state`.
struct Plugin {
    std::string name;
    std::function<void(ProtectableWindow&)> on_window_ready;
};
Plugin plugin_for(ProtectionState& state = PROTECTION);

}  // namespace klv::window_policy
