#pragma once
// The commands of the containers screen: the engine inventory, container actions with inspect,
// log streams and their cancel, statistics, images, volumes, the removal of dangling images,
// compose files, actions and service status, and image update insights. Each opens the server
// through connect_server and runs one fixed script through the SSH launcher; results are stamped
// on the clock they were registered with.
//
// Module klv_containers (src/operations/containers/): the container engine of a server over SSH:
// the scripts that carry checked names and paths as quoted words (`scripts.hpp`: `for_engine` (the
// engine the page names in place of the server's own pick), `action_script`, `logs_command`,
// `removal_script`, `compose_file_script`, `compose_script`, `service_status_script`) and the
// commands (`commands.hpp`: `commands::containers::register_commands` with `docker_inventory`,
// `docker_action`, `docker_logs`, `docker_logs_cancel`, `docker_stats`, `docker_images`,
// `docker_volumes`, `docker_remove_dangling_images`, `docker_compose_file`,
// `docker_compose_action`, `docker_compose_service_status`, `docker_update_insights`, stamped on
// the clock they are given; each takes an optional `engine` ("docker" or "podman"): the inventory's
// answer names the engine shown, the engines that answered and the one passed over, and the page
// sends that engine with every later command; `docker_validation`; a change the engine refused is
// audited failed with its exit status; the long removal, compose and update runs stop when the
// application quits).

#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "base/clock.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::containers {

inline constexpr std::string_view kStopConfirmation =
    "stopping or restarting a container on a production server needs the production confirmation";
inline constexpr std::string_view kRemoveConfirmation =
    "removing images on a production server needs the production confirmation";
inline constexpr std::string_view kComposeConfirmation =
    "this Compose action on a production server needs the production confirmation";

// A compose validation message as the error on the argument it names.
DomainError docker_validation(std::string_view message);

void register_commands(dispatch::CommandTable& table, clock::Clock& clock = clock::system());

}  // namespace klv::commands::containers
