#include "remote_desktop/connect/commands/commands.hpp"

#include "app/dispatch/app_state.hpp"
#include "base/try.hpp"
#include "remote_desktop/connect/api.hpp"
#include "remote_desktop/connect/manager.hpp"

namespace klv::commands::remote_connect {

namespace rc = klv::remote_connect;
using dispatch::Arg;

namespace {

std::expected<rc::ConnectStatus, DomainError> fresh_status(rc::ConnectManager& connect) {
    auto inner = connect.inner();
    inner->emit(inner->status());
    return inner->status();
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    table.add_blocking(
        "connect_status",
        [](AppState& state,
           rc::ConnectManager& connect) -> std::expected<rc::ConnectStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            return connect.inner()->status();
        });
    table.add_blocking(
        "connect_set_auto_accept_own",
        [](AppState& state, rc::ConnectManager& connect,
           Arg<"enabled", bool> enabled) -> std::expected<rc::ConnectStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            if (auto stored = connect.persist(rc::kAutoAcceptOwnKey, *enabled); !stored)
                return std::unexpected(stored.error().to_domain_error());
            {
                auto guard = connect.inner()->lock();
                connect.inner()->state().auto_accept_own = *enabled;
            }
            return fresh_status(connect);
        });
    table.add_blocking(
        "connect_set_accept_incoming",
        [](AppState& state, rc::ConnectManager& connect,
           Arg<"enabled", bool> enabled) -> std::expected<rc::ConnectStatus, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto inner = connect.inner();
            // Turning calls off is always allowed; on needs a desktop that can share its screen.
            if (*enabled && !inner->host_supported())
                return std::unexpected(rc::ConnectError{"connect.host_unsupported",
                                                        "This computer cannot share its screen."}
                                           .to_domain_error());
            if (auto stored = connect.persist(rc::kAcceptIncomingKey, *enabled); !stored)
                return std::unexpected(stored.error().to_domain_error());
            {
                auto guard = inner->lock();
                inner->state().accept_incoming = *enabled;
            }
            (void)inner->send_signal(rc::signaling::presence(*enabled));
            inner->ensure_signaling();
            return fresh_status(connect);
        });

    table.add_blocking(
        "connect_lookup",
        [](AppState& state, rc::ConnectManager& connect,
           Arg<"user", std::string> user) -> std::expected<rc::api::LookupResult, DomainError> {
            KLV_TRY(require_unlocked(state));
            // Looking someone up is viewer activity, whatever the text turns out.
            connect.touch_viewer();
            connect.ensure_signaling();
            auto found = rc::api::lookup(connect.inner()->account(), *user);
            if (!found) return std::unexpected(found.error().to_domain_error());
            return std::move(*found);
        });
    table.add_blocking(
        "connect_set_profile",
        [](AppState& state, rc::ConnectManager& connect, Arg<"handle", std::string> handle,
           Arg<"display_name", std::optional<std::string>> display_name)
            -> std::expected<rc::api::ConnectProfile, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto inner = connect.inner();
            auto saved = rc::api::set_profile(inner->account(), *handle, *display_name);
            if (!saved) return std::unexpected(saved.error().to_domain_error());
            {
                auto guard = inner->lock();
                if (auto& welcome = inner->state().welcome) {
                    welcome->handle = saved->handle;
                    welcome->display_name = saved->display_name;
                }
            }
            inner->emit(inner->status());
            return std::move(*saved);
        });
    table.add_blocking(
        "connect_get_profile",
        [](AppState& state,
           rc::ConnectManager& connect) -> std::expected<rc::api::ConnectProfile, DomainError> {
            KLV_TRY(require_unlocked(state));
            auto profile = rc::api::get_profile(connect.inner()->account());
            if (!profile) return std::unexpected(profile.error().to_domain_error());
            connect.touch_viewer();
            connect.ensure_signaling();
            return std::move(*profile);
        });
}

}  // namespace klv::commands::remote_connect
