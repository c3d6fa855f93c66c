#include "runbooks/scheduler/install.hpp"

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/shutdown/shutdown.hpp"
#include "app/startup_report/startup_report.hpp"
#include "operations/alerts/delivery/dispatch.hpp"
#include "runbooks/scheduler/claims.hpp"
#include "runbooks/scheduler/host.hpp"
#include "runbooks/scheduler/thread.hpp"

namespace klv::runbook_scheduler {

void install(dispatch::Installer& installer) {
    auto host = std::make_shared<AppHost>(
        dispatch::AppHandle{&installer.states},
        [](AppState& s, std::string_view source,
           std::span<const operations::alerts::OperatorAlert> alerts,
           bool desktop) -> std::expected<void, std::string> {
            auto delivered = alert_delivery::deliver(s, source, alerts, desktop);
            if (!delivered) return std::unexpected(std::move(delivered.error()));
            return {};
        });
    installer.states.manage(host);
    installer.states.manage(std::make_shared<Claims>());
    auto claims = installer.states.get<Claims>();
    shutdown::add_stop_step(shutdown::Stage::remote_streams, "runbook scheduler",
                            [](const dispatch::StateRegistry&) { stop(); });
    installer.stop_worker(dispatch::WorkerStop::runbook_scheduler, "runbook scheduler",
                          [] { stop(); });
    if (auto started = spawn({host, installer.state, &clock::system(), claims}); !started)
        startup_report::warn("could not start the runbook scheduler: " + started.error().display());
}

}  // namespace klv::runbook_scheduler
