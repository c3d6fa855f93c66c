#pragma once
// The container scripts that carry names and paths from the page: each value passes its check in
// docker_inventory first and reaches the server as one quoted shell word.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/docker_inventory.hpp"

namespace klv::docker_inventory {

// The script with the engine the operator chose ("docker" or "podman", as engine_name gives it)
// in place of the server's own pick (Docker when it is on the path, answering or not); nothing
// keeps the pick.
std::string for_engine(std::string script, std::optional<std::string_view> engine);

// The engine command of one action, without a final line feed.
std::string action_script(std::string_view verb, std::string_view container);

// The remote command line ("sh -c ...") of a log stream.
std::string logs_command(std::string_view container, std::uint32_t tail,
                         const std::optional<std::string>& since, bool follow,
                         std::optional<std::string_view> engine = std::nullopt);

// The removal script for the checked ids, or the validation message.
struct RemovalScript {
    std::optional<std::string> script;
    std::string_view message;
};
RemovalScript removal_script(const std::vector<std::string>& ids);

std::string compose_file_script(std::string_view path);

// The compose script, or the validation message.
struct ComposeScript {
    std::optional<std::string> script;
    std::string message;
};
ComposeScript compose_script(std::string_view action, std::string_view project,
                             const std::vector<std::string>& config_files,
                             const std::optional<std::string>& working_dir,
                             const std::optional<std::string>& service);

std::string service_status_script(const Markers& markers, std::string_view project,
                                  std::string_view service);

}  // namespace klv::docker_inventory
