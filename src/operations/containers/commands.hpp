#pragma once
// The commands of the containers screen: the engine inventory, container actions with inspect,
// log streams and their cancel, statistics, images, volumes, the removal of dangling images,
// compose files, actions and service status, and image update insights. Each opens the server
// through connect_server and runs one fixed script through the SSH launcher; results are stamped
// on the clock they were registered with.
//
// Module klv_containers (src/operations/containers/): the container engine of a server over SSH:
// the scripts that carry checked names and paths as quoted words (`scripts.hpp`) and the commands
// (`commands.hpp`).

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
