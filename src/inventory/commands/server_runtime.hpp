#pragma once
// What the running application holds for saved servers outside the database: the processes of
// their tunnels, the health monitor's caches, the file transfers' shared SSH masters and the
// remembered file-access routes. Deleting and listing servers clear them. Those subsystems lie
// above this folder and come later; start-up installs their steps here once they exist. Until
// then every step is unset, and there is nothing to stop or forget.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/database.hpp"

namespace klv::commands::servers {

struct ServerRuntime {
    // Stops these tunnels (their rows stay); called without the database lock.
    std::function<void(const std::vector<std::string>& tunnel_ids)> stop_tunnels;
    // Records these stopped tunnels as "stopped" when their server's rows could not be deleted;
    // called with the database lock held, on its connection.
    std::function<void(database::Connection& c, const std::vector<std::string>& tunnel_ids)>
        record_stopped;
    // Drops the previous probe sample, then the cached heavy sections, of one server.
    std::function<void(std::string_view server_id)> forget_health;
    // Drops the probe samples, then the heavy sections, of every server not in the set; called
    // with the database lock held, so that no new server appears meanwhile.
    std::function<void(const std::unordered_set<std::string>& server_ids)> keep_health_of;
    // Ends the server's persistent SSH master of file transfers, when it has one.
    std::function<void(std::string_view server_id)> end_transfer_master;
    // Forgets the server's remembered file-access route.
    std::function<void(std::string_view server_id)> forget_file_route;
};

// Replaces the process's steps (start-up wiring; tests).
void install_server_runtime(ServerRuntime runtime);
// A copy of the installed steps.
ServerRuntime server_runtime();

}  // namespace klv::commands::servers
