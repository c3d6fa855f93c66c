#include "updates/install.hpp"

#include <memory>

#include "runbooks/telemetry_hook.hpp"
#include "updates/app_update_install.hpp"
#include "updates/telemetry/telemetry.hpp"
#include "updates/telemetry_sender.hpp"

namespace klv::app_update {

void start(dispatch::Installer& installer) {
    installer.states.manage(std::make_shared<InstallState>());
    runbook_telemetry::set_recorder(&telemetry::record_runbook_outcome);
    installer.stop_worker(dispatch::WorkerStop::telemetry, "telemetry sender",
                          [] { telemetry::stop(); });
    telemetry::spawn(installer.state);
}

}  // namespace klv::app_update
