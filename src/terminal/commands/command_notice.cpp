#include "terminal/commands/command_notice.hpp"

#include "app/dispatch/desktop_notices.hpp"
#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::commands::pty {

std::string notice_text(std::string_view text) {
    const std::string valid = utf8::to_lossy(text);
    std::string clean;
    clean.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const char32_t c = utf8::next_scalar(valid, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        utf8::append(clean, c);
    }
    std::string shown = redaction::redact(clean);
    std::size_t end = 0;
    for (std::size_t chars = 0; end < shown.size() && chars < kNoticeChars; ++chars)
        (void)utf8::next_scalar(shown, end);
    shown.resize(end);
    return shown;
}

bool notify_command(AppState& state, std::string_view title, std::string_view body) {
    bool enabled = false;
    {
        auto db = state.db.lock();
        auto settings = database::load_settings(*db);
        if (!settings) return false;
        enabled = settings->desktop_notifications_enabled;
    }
    if (!enabled) return false;
    return dispatch::desktop_notices::send(notice_text(title), notice_text(body)).has_value();
}

void register_command_notice(dispatch::CommandTable& table) {
    // The notification server answers over the session bus.
    table.add_blocking("terminal_command_notify",
                       [](AppState& state, dispatch::Arg<"title", std::string> title,
                          dispatch::Arg<"body", std::string> body) {
                           return notify_command(state, *title, *body);
                       });
}

}  // namespace klv::commands::pty
