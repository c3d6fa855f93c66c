#include "remote_desktop/connect/commands/commands.hpp"

#include "app/dispatch/app_state.hpp"
#include "base/try.hpp"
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
}

}  // namespace klv::commands::remote_connect
