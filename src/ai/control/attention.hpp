#pragma once
// The operator's attention for the approval queue: the number waiting in the main window's title
// and the tray, the window flagged for a new request, and a desktop notification when the
// operator is not looking at the window.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/control/approval.hpp"

namespace klv::ai_control {
class AiControl;
}

namespace klv::ai_control::attention {

inline constexpr std::string_view kNotificationTitle = "Kelvantrim AI Control";
inline constexpr std::string_view kFallbackTitle = "Kelvantrim";

// Serialises the title updates of concurrent attends.
extern std::mutex TITLE_UPDATE;

// "({n}) {base}", or the base alone when nothing waits.
std::string window_title(std::string_view base, std::uint64_t waiting);
// "m:ss" of what is left until expires_at_ms, rounded up; 0:00 once passed.
std::string time_left(std::int64_t expires_at_ms, std::int64_t now_ms);
// The notification's body for a new request.
std::string notification_body(const approval::ApprovalRequest& request, std::int64_t now_ms);

// The main window as the shell offers it.
class Window {
  public:
    virtual ~Window() = default;
    virtual void set_title(const std::string& title) = 0;
    virtual void request_attention() = 0;  // the critical kind
    virtual void clear_attention() = 0;
    virtual bool focused() = 0;  // an error counts as focused
    virtual bool visible() = 0;  // an error counts as visible
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

struct Environment {
    std::function<std::shared_ptr<Window>()> main_window;  // null: none (starting or closing)
    std::string base_title;                                // empty: "Kelvantrim"
    std::function<std::shared_ptr<AiControl>()> control;
    // The desktop-notification setting; none when it cannot be read.
    std::function<std::optional<bool>()> notifications_enabled;
    std::function<void()> tray_refresh;
    // Runs work on the blocking pool without waiting for it.
    std::function<void(std::function<void()>)> blocking;
    std::function<std::int64_t()> now_ms;
};

// The title, the tray and, for a new request, the flag and the notification.
void attend(const Environment& env, const approval::ApprovalRequest* request);

}  // namespace klv::ai_control::attention
