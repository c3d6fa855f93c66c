#pragma once
// The page's commands that open a saved server in an outside remote-desktop program:
// anydesk_status, anydesk_launch, vnc_launch and rdp_launch. Each launch is audited as
// remote_desktop.open with the program in its detail; the launched program is not tracked.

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
