#include "remote_desktop/connect/install.hpp"

#include "account/sign_in.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/shutdown/shutdown.hpp"
#include "remote_desktop/connect/channel/ws.hpp"
#include "remote_desktop/connect/signaling_client.hpp"
#include "remote_desktop/connect/viewer.hpp"

namespace klv::remote_connect {

namespace {

std::shared_ptr<ConnectManager> registered(const dispatch::StateRegistry& states) {
    if (auto manager = states.get<ConnectManager>()) return manager;
    return process_manager();
}

}  // namespace

std::shared_ptr<ConnectManager> install(dispatch::StateRegistry& states, dispatch::AppHandle handle,
                                        Attention attention) {
    auto manager = std::make_shared<ConnectManager>(AccountSource::from_account_client(),
                                                    std::move(attention));
    if (!states.manage(manager)) return states.get<ConnectManager>();
    (void)set_process_manager(manager);
    signaling::install(*manager->inner());
    viewer::install(*manager->inner());
    manager->init(handle);

    shutdown::add_stop_step(
        shutdown::Stage::remote_desktop, "Connect sessions",
        [](const dispatch::StateRegistry& states) {
            if (auto manager = registered(states)) {
                manager->inner()->end_all("app_exit");
                manager->inner()->stop_lock_watcher();
                manager->inner()->close_for_exit();
            }
        },
        [](const dispatch::StateRegistry& states) {
            auto manager = registered(states);
            if (!manager) return false;
            auto inner = manager->inner();
            auto guard = inner->lock();
            return !inner->state().hosts.empty() || !inner->state().viewers.empty();
        });
    // After the bounded wait above: the links' I/O thread goes last.
    shutdown::add_stop_step(shutdown::Stage::remote_desktop, "Connect I/O",
                            [](const dispatch::StateRegistry&) { ws::stop(); });

    std::weak_ptr<ConnectManager> weak = manager;
    namespace lock_reactions = commands::app_lock::reactions;
    lock_reactions::add(lock_reactions::Engaged::remote_desktop, "Connect sessions", [weak] {
        if (auto m = weak.lock()) m->inner()->end_all("app_locked");
    });
    lock_reactions::add(lock_reactions::Reset::remote_desktop, "Connect sessions", [weak] {
        if (auto m = weak.lock()) m->inner()->end_all("app_lock_reset");
    });
    namespace account = commands::license::reactions;
    account::add(account::Ending::remote_desktop, "Connect", [weak] {
        if (auto m = weak.lock()) m->shutdown();
    });
    account::add(account::SignedIn::remote_desktop, "Connect", [weak] {
        if (auto m = weak.lock()) m->ensure_signaling();
    });
    return manager;
}

}  // namespace klv::remote_connect
