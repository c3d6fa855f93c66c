#include "telemetry/install.hpp"

#include "runbooks/telemetry_hook.hpp"
#include "telemetry/telemetry.hpp"
#include "telemetry/telemetry_sender.hpp"

namespace klv::telemetry {

void install(dispatch::Installer& installer) {
    runbook_telemetry::set_recorder(&record_runbook_outcome);
    installer.stop_worker(dispatch::WorkerStop::telemetry, "telemetry sender", [] { stop(); });
    spawn(installer.state);
}

}  // namespace klv::telemetry
