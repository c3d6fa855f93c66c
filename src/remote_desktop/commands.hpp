#pragma once
// The page's commands that open a saved server in an outside remote-desktop program:
// anydesk_status, anydesk_launch, vnc_launch and rdp_launch. Each launch is audited as
// remote_desktop.open with the program in its detail; the launched program is not tracked.
//
// Module klv_remote_desktop (src/remote_desktop/): the outside remote-desktop launchers and their
// commands (`commands::remote_desktop`: `anydesk_status`, `anydesk_launch`, `vnc_launch`,
// `rdp_launch`, audited `remote_desktop.open`, and `anydesk_custom_path`); `vnc_adapter`
// (`url_host`, `reap_in_background` on a detached "launch-reaper" thread, the viewer table,
// `first_runnable`: each probe under `run_child_bounded` with a 10 s limit, a started probe
// counting as found, the targets and `VncOptions`), `anydesk_adapter` (`detect` of the custom path
// or the usual places, `launch` with all three streams on the null device, `observe`: the 1.5 s
// watch polling `Child::try_wait` on an injected `clock::Clock`; `AnyDeskOptions`, `ClientStatus`,
// `LaunchOutcome`), `rdp_adapter` (`valid_dimension`, `user_and_domain`, `arguments`, `RdpOptions`,
// and `write_input`: the password from `commands::secret_managers::server_password` with one line
// feed into a non-blocking pipe with SIGPIPE blocked, never an argument or the environment); a host
// beginning with "-" is refused before any viewer is probed.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "os/process_group.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::remote_desktop {

// The `anydesk_path` setting (nothing when unset); a store failure is an internal error.
std::expected<std::optional<std::string>, DomainError> anydesk_custom_path(AppState& state);

void register_commands(dispatch::CommandTable& table);

namespace testing {
// The clock of the AnyDesk watch (nothing: the system clock).
void set_watch_clock(clock::Clock* clock);
// Called with the started FreeRDP client just before its password is written (nothing: none).
void set_before_password(std::function<void(const process_group::Child&)> hook);
}  // namespace testing

}  // namespace klv::commands::remote_desktop
