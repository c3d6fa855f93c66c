#include "app/commands.hpp"

#include "app/app_lock_commands/commands.hpp"
#include "app/preflight/runtime_preflight.hpp"
#include "app/tray/tray.hpp"
#include "app/window/commands.hpp"
#include "audit_log/commands.hpp"
#include "policy/commands.hpp"

namespace klv::app {

void register_all_commands(dispatch::CommandTable& table) {
    runtime_preflight::register_commands(table);
    commands::app_lock::register_commands(table);
    window::register_commands(table);
    tray::register_commands(table);
    audit_log::register_commands(table);
    policy::register_commands(table);
}

}  // namespace klv::app
