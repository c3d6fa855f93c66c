#include "ai/control/attention.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ai/control/control.hpp"

namespace klv::ai_control::attention {

std::mutex TITLE_UPDATE;

std::string window_title(std::string_view base, std::uint64_t waiting) {
    if (waiting == 0) return std::string(base);
    return fmt::format("({}) {}", waiting, base);
}

std::string time_left(std::int64_t expires_at_ms, std::int64_t now_ms) {
    const std::int64_t left = std::max<std::int64_t>(0, expires_at_ms - now_ms);
    const std::int64_t seconds = (left + 999) / 1000;
    return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::string notification_body(const approval::ApprovalRequest& request, std::int64_t now_ms) {
    const std::string left = time_left(request.expires_at_ms, now_ms);
    std::optional<std::string> server =
        request.server_name ? request.server_name : request.server_id;
    if (server && server->empty()) server.reset();
    std::optional<std::string> environment = request.environment;
    if (environment && environment->empty()) environment.reset();
    if (server && environment) return fmt::format("{} ({}) \u00b7 {}", *server, *environment, left);
    if (server) return fmt::format("{} \u00b7 {}", *server, left);
    if (environment) return fmt::format("({}) \u00b7 {}", *environment, left);
    return left;
}

void attend(const Environment& env, const approval::ApprovalRequest* request) {
    std::shared_ptr<Window> window = env.main_window ? env.main_window() : nullptr;
    if (!window) return;
    {
        std::lock_guard hold(TITLE_UPDATE);
        auto control = env.control ? env.control() : nullptr;
        const std::uint64_t waiting = control ? control->approvals().count() : 0;
        window->set_title(
            window_title(env.base_title.empty() ? kFallbackTitle : env.base_title, waiting));
        if (env.tray_refresh) env.tray_refresh();
        if (waiting == 0) window->clear_attention();
    }
    if (!request) return;
    const std::string body = notification_body(*request, env.now_ms ? env.now_ms() : 0);
    auto decide = [env, window, body, id = request->id] {
        auto control = env.control ? env.control() : nullptr;
        if (!control) return;
        const auto pending = control->approvals().pending();
        if (std::none_of(pending.begin(), pending.end(),
                         [&](const approval::ApprovalRequest& r) { return r.id == id; }))
            return;
        window->request_attention();
        if (window->focused()) return;
        if (window->visible()) {
            const auto enabled =
                env.notifications_enabled ? env.notifications_enabled() : std::optional<bool>();
            if (enabled && !*enabled) return;
        }
        window->notify(kNotificationTitle, body);
    };
    if (env.blocking)
        env.blocking(std::move(decide));
    else
        decide();
}

}  // namespace klv::ai_control::attention
