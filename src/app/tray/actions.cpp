#include <fmt/format.h>

#include "app/dispatch/dispatcher.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/tray/tray.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::tray {

namespace {

template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

void show_main(Handle& handle) {
    if (handle.show_main_window) static_cast<void>(handle.show_main_window());
}

// The lock gate's rule for one command name, as the dispatcher applies it to the page's calls.
std::optional<DomainError> gate_refusal(const dispatch::StateRegistry& states,
                                        std::string_view command) {
    if (dispatch::is_locked_allowed(command)) return std::nullopt;
    auto app = states.get<AppState>();
    if (!app || app->app_lock.is_locked()) return DomainError::app_locked(std::string(command));
    return std::nullopt;
}

std::unexpected<DomainError> missing(std::string_view what) {
    return std::unexpected(DomainError::internal(fmt::format("{} is not available", what)));
}

Void toggle_ai_control(Handle& handle) {
    auto ai = handle.states->get<AiControlPort>();
    if (!ai || !ai->configure) return missing("AI control");
    const bool enabled = ai->enabled ? ai->enabled() : false;
    return ai->configure(!enabled);
}

Void revoke_full_access(Handle& handle) {
    if (auto ai = handle.states->get<AiControlPort>(); ai && ai->revoke_full_access)
        ai->revoke_full_access();
    return {};
}

Void lock_workspace(Handle& handle) {
    auto app = handle.states->get<AppState>();
    if (!app) return missing("the application state");
    if (!handle.engage_lock) return missing("the app lock");
    if (auto engaged = handle.engage_lock(*app); !engaged) return engaged;
    // Only a workspace that did lock is announced: the page would otherwise show the lock
    // screen over a workspace that is still open.
    if (handle.emit) {
        if (auto sent = handle.emit(kLockEngagedEvent, nullptr); !sent)
            startup_report::warn("could not pass the tray action on: " + sent.error().display());
    }
    return {};
}

Void toggle_start_at_login(Handle& handle) {
    auto app = handle.states->get<AppState>();
    if (!app) return missing("the application state");
    if (auto unlocked = require_unlocked(*app); !unlocked) return unlocked;
    auto current = [&]() -> std::expected<AppSettings, DomainError> {
        auto db = app->db.lock();
        auto loaded = database::load_settings(*db);
        if (!loaded) return std::unexpected(DomainError::internal(loaded.error()));
        return std::move(*loaded);
    }();
    if (!current) return std::unexpected(current.error());
    current->start_at_login = !current->start_at_login;
    if (!handle.save_settings) return missing("saving the settings");
    auto saved = handle.save_settings(*app, std::move(*current));
    if (!saved) return std::unexpected(saved.error());
    if (handle.announce_external) handle.announce_external(*saved);
    return {};
}

}  // namespace

std::string_view gate_command(const BackendAction& action) {
    return std::visit(Overload{
                          [](const ToggleAiControl&) { return "ai_control_configure"; },
                          [](const RevokeAiFullAccess&) { return "ai_control_revoke_full_access"; },
                          [](const LockWorkspace&) { return "app_lock_engage"; },
                          [](const ToggleStartAtLogin&) { return "settings_save"; },
                      },
                      action);
}

nlohmann::ordered_json action_payload(const FrontendAction& action) {
    // The first key is "action": keep insertion order.
    nlohmann::ordered_json payload;
    std::visit(Overload{
                   [&](const LocalTerminal&) { payload["action"] = "local-terminal"; },
                   [&](const QuickConnect&) { payload["action"] = "quick-connect"; },
                   [&](const ConnectRecent& c) {
                       payload["action"] = "connect";
                       payload["server_id"] = c.server_id;
                   },
               },
               action);
    return payload;
}

void ask_frontend(Handle& handle, const FrontendAction& action) {
    show_main(handle);
    if (!handle.emit) return;
    if (auto sent = handle.emit(kActionEvent, action_payload(action)); !sent)
        startup_report::warn("could not pass the tray action on: " + sent.error().display());
}

void on_menu_event(const std::shared_ptr<Handle>& handle, const std::string& id) {
    if (id == "tray.open" || id == "tray.ai-approvals") {
        show_main(*handle);
    } else if (id == "tray.quit") {
        startup_report::info("Quit chosen from the tray menu");
        if (handle->exit) handle->exit(0);
    } else if (id == "tray.local-terminal") {
        ask_frontend(*handle, LocalTerminal{});
    } else if (id == "tray.quick-connect") {
        ask_frontend(*handle, QuickConnect{});
    } else if (id.starts_with(kRecentPrefix) && id.size() > kRecentPrefix.size()) {
        ask_frontend(*handle, ConnectRecent{id.substr(kRecentPrefix.size())});
    } else if (id == "tray.ai-control") {
        handle_menu(handle, ToggleAiControl{});
    } else if (id == "tray.ai-revoke") {
        handle_menu(handle, RevokeAiFullAccess{});
    } else if (id == "tray.lock") {
        handle_menu(handle, LockWorkspace{});
    } else if (id == "tray.start-at-login") {
        handle_menu(handle, ToggleStartAtLogin{});
    }
}

void on_icon_event(Handle& handle, IconEvent event) {
    if (event == IconEvent::LeftRelease) show_main(handle);
}

void handle_menu(const std::shared_ptr<Handle>& handle, BackendAction action) {
    auto& runtime = handle->runtime != nullptr ? *handle->runtime : dispatch::Runtime::shared();
    // The lock and the start-at-login switch may wait on the keyring or the desktop, and the
    // menu answers whatever the pool is doing, as the lock screen's commands do.
    runtime.post_waiting(
        [handle, action = std::move(action)] { run_backend_action(*handle, action); });
}

void run_backend_action(Handle& handle, const BackendAction& action) {
    if (auto refused = gate_refusal(*handle.states, gate_command(action))) {
        startup_report::warn("tray action refused: " + refused->message());
        show_main(handle);
    } else {
        Void done =
            std::visit(Overload{
                           [&](const ToggleAiControl&) { return toggle_ai_control(handle); },
                           [&](const RevokeAiFullAccess&) { return revoke_full_access(handle); },
                           [&](const LockWorkspace&) { return lock_workspace(handle); },
                           [&](const ToggleStartAtLogin&) { return toggle_start_at_login(handle); },
                       },
                       action);
        if (!done) {
            startup_report::warn("tray action refused: " + done.error().message());
            show_main(handle);
        }
    }
    if (auto state = handle.states->get<TrayState>()) {
        std::lock_guard shown(state->shown_mutex);
        state->shown.reset();
    }
    refresh_with(handle, true);
}

}  // namespace klv::tray
