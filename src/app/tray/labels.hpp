#pragma once
// The tray menu's texts. The page sends them in its own language with `tray_set_labels`; every
// text it leaves out or sends empty falls back to the English default. Two of them are not menu
// entries but the title and body of the notice shown when the main window first hides to the
// tray.
#include <array>
#include <string>
#include <string_view>
#include <tuple>

#include "models/record.hpp"

namespace klv::tray {

struct TrayLabels {
    std::string open = "Open Kelvantrim";
    std::string new_local_terminal = "New local terminal";
    std::string quick_connect = "Quick connect\u2026";
    std::string recent_servers = "Recent servers";
    std::string ai_control = "AI Control";
    std::string revoke_full_access = "Revoke AI full access";
    std::string approvals_waiting = "AI approvals waiting: {count}";
    std::string lock_workspace = "Lock workspace";
    std::string start_at_login = "Start at login";
    std::string quit = "Quit Kelvantrim";
    std::string background_title = "Kelvantrim is still running";
    std::string background_body =
        "Kelvantrim keeps running in the notification area. Click its icon, or start Kelvantrim "
        "again, to bring the window back; Quit Kelvantrim in the icon's menu exits.";

    static TrayLabels defaults() { return {}; }
    friend bool operator==(const TrayLabels&, const TrayLabels&) = default;

    // One received text made fit for a menu: at most 120 characters, control characters as
    // blanks, white space trimmed at both ends; the default when nothing is left.
    static std::string sanitized(std::string_view text, std::string_view fallback);
    // Every text sanitised against its own default.
    TrayLabels sanitized_all() const;

    // The twelve members in record order, for code that treats them alike.
    static constexpr std::array<std::string TrayLabels::*, 12> members = {
        &TrayLabels::open,
        &TrayLabels::new_local_terminal,
        &TrayLabels::quick_connect,
        &TrayLabels::recent_servers,
        &TrayLabels::ai_control,
        &TrayLabels::revoke_full_access,
        &TrayLabels::approvals_waiting,
        &TrayLabels::lock_workspace,
        &TrayLabels::start_at_login,
        &TrayLabels::quit,
        &TrayLabels::background_title,
        &TrayLabels::background_body,
    };
};

// The number of characters (Unicode scalar values) a label keeps.
inline constexpr std::size_t kLabelMaxChars = 120;

}  // namespace klv::tray

template <>
struct klv::records::Schema<klv::tray::TrayLabels> {
    using R = klv::tray::TrayLabels;
    static constexpr std::string_view name = "TrayLabels";
    static constexpr auto fields = std::tuple{
        field("open", &R::open),
        field("new_local_terminal", &R::new_local_terminal),
        field("quick_connect", &R::quick_connect),
        field("recent_servers", &R::recent_servers),
        field("ai_control", &R::ai_control),
        field("revoke_full_access", &R::revoke_full_access),
        field("approvals_waiting", &R::approvals_waiting),
        field("lock_workspace", &R::lock_workspace),
        field("start_at_login", &R::start_at_login),
        field("quit", &R::quit),
        field("background_title", &R::background_title),
        field("background_body", &R::background_body),
    };
};
