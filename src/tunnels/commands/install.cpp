#include "tunnels/commands/install.hpp"

#include "app/startup_report/startup_report.hpp"
#include "tunnels/commands/supervisor.hpp"

namespace klv::tunnel_supervisor {

void install(dispatch::Installer& installer) {
    installer.stop_worker(dispatch::WorkerStop::tunnel_supervisor, "tunnel supervisor",
                          [] { stop(); });
    if (auto supervised = spawn(installer.states); !supervised)
        startup_report::warn("could not start the tunnel supervisor: " +
                             supervised.error().display());
}

}  // namespace klv::tunnel_supervisor
