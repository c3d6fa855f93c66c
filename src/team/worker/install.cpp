#include "team/worker/install.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "account/commands/license.hpp"
#include "app/shutdown/shutdown.hpp"
#include "app/startup_report/startup_report.hpp"
#include "inventory/commands/server_runtime.hpp"
#include "store/rows/servers.hpp"
#include "sync/pass/cycle.hpp"
#include "sync/store/worker.hpp"
#include "team/worker/worker.hpp"

namespace klv::team_worker {

void install_sync(dispatch::Installer& installer) {
    static std::once_flag registered;
    std::call_once(registered, [] {
        sync_worker::after_pass().add(
            sync_worker::AfterPass::servers, "servers",
            [](AppState& s, sync_worker::Worker&, const sync_engine::Session&,
               const sync_engine::SyncReport& report) {
                auto runtime = commands::servers::server_runtime();
                if (runtime.stop_tunnels && !report.tunnels_to_stop.empty())
                    runtime.stop_tunnels(report.tunnels_to_stop);
                if (runtime.keep_health_of) {
                    // Read under the lock, handed over without it: the health side may take the
                    // database itself.
                    Result<std::unordered_set<std::string>> ids = [&] {
                        auto db = s.db.lock();
                        return database::server_ids(*db);
                    }();
                    if (ids) runtime.keep_health_of(*ids);
                }
                for (const auto& id : report.deleted_servers) {
                    if (runtime.end_transfer_master) runtime.end_transfer_master(id);
                    if (runtime.forget_file_route) runtime.forget_file_route(id);
                }
            });
        install();
    });
    installer.states.manage(std::make_shared<sync_worker::Worker>());
    auto worker = installer.states.get<sync_worker::Worker>();
    commands::license::register_sync_reactions(worker);
    shutdown::add_stop_step(shutdown::Stage::remote_streams, "team access scripts",
                            [](const dispatch::StateRegistry&) { stop_flag()->store(true); });
    shutdown::add_stop_step(shutdown::Stage::app_state, "sync worker",
                            [](const dispatch::StateRegistry&) { sync_worker::stop(); });
    installer.stop_worker(dispatch::WorkerStop::team_access_scripts, "team access scripts",
                          [] { stop_flag()->store(true); });
    installer.stop_worker(dispatch::WorkerStop::sync_worker, "sync worker",
                          [] { sync_worker::stop(); });
    if (auto started = sync_worker::spawn(installer.state, worker); !started)
        startup_report::warn("could not start the sync worker: " + started.error().display());
}

}  // namespace klv::team_worker
