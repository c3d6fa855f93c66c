#pragma once
// Detached workspace windows: tabs torn out of the main window into windows of their own, and
// tabs moved between windows. The page describes the tabs as a JSON text the backend never
// interprets; between hand-over and collection they wait in a per-window inbox.
#include <cstddef>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_table.hpp"
#include "app/shell/shell.hpp"

namespace klv::workspace_windows {

inline constexpr std::string_view kDetachedPrefix = "detached-";
inline constexpr std::size_t kMaxTabsBytes = 262144;
inline constexpr std::string_view kArrivedEvent = "workspace-tabs-arrived";
inline constexpr std::string_view kClosedEvent = "workspace-window-closed";
inline constexpr int kMinWidth = 640, kMinHeight = 400, kMaxSide = 10000;
inline constexpr int kDefaultWidth = 1000, kDefaultHeight = 700;

// Payloads handed to each window and not yet taken, oldest first.
class Inbox {
  public:
    void append(const std::string& label, std::string payload);
    std::vector<std::string> take(const std::string& label);
    void forget(const std::string& label);
    std::size_t waiting(const std::string& label) const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> entries_;
};

// The process-wide inbox, created on first use.
Inbox& INBOX();

// "detached-" followed by 1 to 48 lowercase ASCII letters, digits or dashes.
bool is_detached_label(std::string_view label);
// Drops everything waiting for the window.
void forget_window(const std::string& label);
// The window-event handler's part for a destroyed window: a detached window's inbox is dropped
// and "main" is told with the event "workspace-window-closed" carrying the label.
void on_window_destroyed(const std::string& label);

// The placement the page asks for, in logical pixels.
struct WindowBounds {
    double x = 0, y = 0, width = 0, height = 0;
};
// An object with the four numbers (other keys ignored) or an array of exactly four; the error
// text names the missing field or the wrong shape.
std::expected<WindowBounds, std::string> decode_bounds(const nlohmann::json& value);

// Where the window goes: its size clamped, its position only when the point 40 right and 10
// below it lies on one of `monitors` (edges included); otherwise centred (no position).
shell::WindowOptions placement(const std::optional<WindowBounds>& bounds,
                               const std::vector<shell::Monitor>& monitors);

std::expected<void, DomainError> workspace_window_open(shell::App& app, const std::string& label,
                                                       const std::string& tabs,
                                                       const std::optional<WindowBounds>& bounds);
std::expected<void, DomainError> workspace_tabs_send(shell::App& app, const std::string& label,
                                                     const std::string& tabs);
std::vector<std::string> workspace_tabs_take(const std::string& caller_label);

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::workspace_windows
