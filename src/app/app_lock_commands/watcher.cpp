#include "app/app_lock_commands/watcher.hpp"

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_lock_commands/commands.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "store/settings/app_lock_flag.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::app_lock_watcher {

bool Watcher::Shared::sleep(std::chrono::steady_clock::duration interval) {
    std::unique_lock lock(mutex);
    wake.wait_for(lock, interval, [this] { return stopping; });
    return !stopping;
}

Watcher::~Watcher() {
    stop();
}

void Watcher::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Watcher::finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->done;
}

Result<std::unique_ptr<Watcher>> start(std::string_view name,
                                       std::function<void(Watcher::Shared&)> body) {
    auto watcher = std::make_unique<Watcher>();
    auto shared = watcher->shared_;
    auto thread = threads::spawn(std::string(name), [shared, body = std::move(body)] {
        body(*shared);
        std::lock_guard lock(shared->mutex);
        shared->done = true;
    });
    if (!thread) return std::unexpected(thread.error());
    watcher->thread_ = std::move(*thread);
    return watcher;
}

namespace {

void emit_engaged() {
    // Without a page the event goes nowhere; the page learns the state on its next call.
    (void)dispatch::page_events::emit(kEngagedEvent);
}

}  // namespace

bool idle_pass(const dispatch::StateRegistry& states) {
    auto state = states.get<AppState>();
    if (!state) return false;
    auto loaded = settings::AppSettings::defaults();
    {
        auto db = state->db.lock();
        if (auto stored = database::load_settings(*db)) loaded = std::move(*stored);
    }
    const auto timeout = std::chrono::minutes(loaded.app_lock_timeout_minutes);
    if (!state->app_lock.enforce_idle_timeout(timeout)) return false;
    commands::app_lock::on_locked();
    emit_engaged();
    return true;
}

bool recheck_pass(const dispatch::StateRegistry& states) {
    auto state = states.get<AppState>();
    if (!state) return true;
    auto& lock = state->app_lock;
    if (!lock.status()->recheck) return false;
    const auto probe = lock.probe();
    using Kind = klv::app_lock::VerifierProbe::Kind;
    bool found = false;
    {
        auto status = lock.status();
        if (!status->recheck) return false;
        switch (probe.kind) {
            case Kind::Present:
                status->recheck = false;
                status->configured = true;
                found = true;
                break;
            case Kind::Missing:
                status->recheck = false;
                break;
            case Kind::Unavailable:
                break;
        }
    }
    if (found) {
        Status stored;
        {
            auto db = state->db.lock();
            stored = klv::app_lock::store_configured_flag(*db, true);
        }
        if (!stored)
            startup_report::warn("could not record the app-lock flag: " + stored.error().display());
        startup_report::info(
            "found an app-lock passphrase in the OS keyring; the idle lock applies from now on");
        emit_engaged();
    }
    return true;
}

Result<std::unique_ptr<Watcher>> spawn(const dispatch::StateRegistry& states, Options options) {
    return start(kIdleThreadName, [&states, options](Watcher::Shared& shared) {
        do {
            idle_pass(states);
        } while (shared.sleep(options.idle_interval));
    });
}

Result<std::unique_ptr<Watcher>> spawn_recheck(const dispatch::StateRegistry& states,
                                               Options options) {
    return start(kRecheckThreadName, [&states, options](Watcher::Shared& shared) {
        while (shared.sleep(options.recheck_interval))
            if (!recheck_pass(states)) return;
    });
}

}  // namespace klv::app_lock_watcher
