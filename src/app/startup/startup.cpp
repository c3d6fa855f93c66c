#include "app/startup/startup.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "app/builtins/builtin_runbooks.hpp"
#include "app/builtins/reconcile.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/preflight/runtime_preflight.hpp"
#include "app/preload/recovery.hpp"
#include "app/preload/secret_preload.hpp"
#include "app/startup/control_dir.hpp"
#include "app/startup/known_hosts.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/dirs.hpp"
#include "base/threads.hpp"
#include "cli/proxy_passwords.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"
#include "store/settings/app_lock_flag.hpp"
#include "store/settings/settings_store.hpp"

namespace klv::startup {
namespace {

using Clock = startup_report::MonoClock;

std::mutex g_control_mutex;
std::optional<std::filesystem::path> g_control_dir;  // guarded by g_control_mutex

std::string ms_since_launch() {
    auto launched = startup_report::launched_at();
    if (!launched) return "0";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *launched);
    return std::to_string(ms.count());
}

// One named step: "step start: ", then the step-ok line, or the failure. The body returns a
// Result<T>; the wrappers below decide whether a failure stops the start.
template <class Body>
auto run_step(std::string_view name, Body&& body) {
    startup_report::info(fmt::format("step start: {}", name));
    const auto started = Clock::now();
    auto result = body();
    if (result) startup_report::info(startup_report::step_ok_line(name, started));
    return result;
}

// A step whose failure stops the start: "step FAILED: <step>: <chain>" (log only, ERROR), and the
// same text as the returned error.
template <class Body>
auto stopping_step(std::string_view name, Body&& body) {
    auto result = run_step(name, std::forward<Body>(body));
    using R = decltype(result);
    if (!result) {
        Error error = std::move(result.error()).context(std::string(name));
        startup_report::write("ERROR", fmt::format("step FAILED: {}", error.display()));
        return R(std::unexpected(std::move(error)));
    }
    return result;
}

// A step whose failure only reduces a feature: "step degraded: <step>: <chain>" at WARN.
template <class Body>
auto degraded_step(std::string_view name, Body&& body) {
    auto result = run_step(name, std::forward<Body>(body));
    if (!result)
        startup_report::warn(fmt::format("step degraded: {}: {}", name, result.error().display()));
    return result;
}

void verify_with(Environment& env, AppState& state);

void spawn_app_lock_verification(Environment& env, std::shared_ptr<AppState> state) {
    // The thread holds its own reference to the state and a copy of the environment, so it may
    // outlive the caller's frame.
    auto started = threads::spawn("app-lock-verify",
                                  [copy = env, state]() mutable { verify_with(copy, *state); });
    if (!started) {
        startup_report::warn("could not start the app-lock keyring check in the background: " +
                             started.error().display());
        verify_with(env, *state);
        return;
    }
    started->detach();
}

// Steps 26 and 27: the tray, then the main window.
void tray_and_window(Environment& env) {
    bool tray = false;
    if (!probe_tray_library(env.tray_libraries)) {
        startup_report::warn(
            "no AppIndicator library (libayatana-appindicator3): Kelvantrim runs without a tray "
            "icon");
    } else if (env.hooks.build_tray && env.app != nullptr) {
        tray = env.hooks.build_tray(*env.app, *env.states);
    }
    background::TRAY_AVAILABLE.store(tray);

    if (started_in_background(env.args) && tray) {
        startup_report::info("started at sign-in: Kelvantrim runs in the tray");
        return;
    }
    if (env.app == nullptr) return;
    const auto labels = env.app->window_labels();
    if (std::find(labels.begin(), labels.end(), "main") == labels.end()) return;
    if (auto shown = env.app->show("main"); !shown)
        startup_report::warn("could not show the main window: " + shown.error().display());
}

}  // namespace

bool started_in_background(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--background") return true;
    return false;
}

bool probe_tray_library(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        if (void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL)) {
            ::dlclose(handle);
            return true;
        }
    }
    return false;
}

std::optional<std::filesystem::path> control_dir() {
    std::lock_guard lock(g_control_mutex);
    return g_control_dir;
}

Status setup(Environment& env) {
    namespace fs = std::filesystem;

    // 1. The application-data folder (not created here).
    auto app_data = stopping_step(kStepAppData, [&]() -> Result<fs::path> {
        if (env.app_data_dir) return *env.app_data_dir;
        if (auto dir = dirs::app_data()) return *dir;
        return fail("the home folder is unknown, so there is no application-data folder");
    });
    if (!app_data) return std::unexpected(app_data.error());
    startup_report::info("app data directory: " + app_data->string());

    // 2. The legacy known_hosts.
    auto migrated =
        degraded_step(kStepLegacyKnownHosts, [&] { return migrate_legacy_known_hosts(*app_data); });
    if (migrated && *migrated == Migration::Copied)
        startup_report::info("migrated legacy Kelvantrim SSH host identity store");

    // 3. The host identity store.
    if (auto ok = stopping_step(kStepKnownHosts,
                                [&] { return host_identity::init(*app_data / "known_hosts"); });
        !ok)
        return ok;

    // 4. The runtime preflight needs no state, so it starts before the database.
    if (auto preflight = spawn_runtime_preflight(); preflight) {
        preflight->detach();
    } else {
        startup_report::warn("could not start runtime preflight: " + preflight.error().display());
    }

    // 5. The database (the error carries the recovery hint).
    auto connection = stopping_step(kStepDatabase, [&] { return database::open(*app_data); });
    if (!connection) return std::unexpected(connection.error());

    // 6. Bastion routes join here with the host identity subsystem.

    // 7. Rows left running by the last run become interrupted.
    if (auto counts =
            degraded_step(kReconcileStepName, [&] { return reconcile_stale_rows(*connection); }))
        if (auto line = recovery_line(*counts)) startup_report::warn(*line);

    // 8. The keyring references the credential preload reads, then the preload gate, so that
    // redaction waits for it. (Identity references join with the identities subsystem; the audit
    // head and the machine policy with the audit writer's wiring.)
    std::vector<std::string> references;
    if (auto listed = degraded_step(kStepCredentials, [&]() -> Result<std::vector<std::string>> {
            std::vector<std::string> refs;
            auto query = connection->prepare("SELECT DISTINCT secret_ref FROM credentials");
            if (!query) return std::unexpected(query.error());
            while (true) {
                auto row = query->step();
                if (!row) return std::unexpected(row.error());
                if (!*row) break;
                refs.push_back(query->column_text(0));
            }
            auto proxies = proxy_tunnel::secret_refs(*connection);
            if (!proxies) return std::unexpected(proxies.error());
            refs.insert(refs.end(), proxies->begin(), proxies->end());
            return refs;
        }))
        references = std::move(*listed);
    redaction::begin_preload();

    // 9. The built-in runbooks, restored to their shipped text.
    builtin_runbooks::seed(*connection);

    // 10. The app-lock flag; unreadable counts as not set.
    bool flag = false;
    if (auto loaded = degraded_step(kStepAppLockFlag,
                                    [&] { return app_lock::load_configured_flag(*connection); }))
        flag = *loaded;

    // 11. The private ControlMaster folder (the transfer manager takes it when it exists).
    auto dir = degraded_step(kStepTransfers, [&] {
        return create_control_dir(env.control_dir_base ? *env.control_dir_base
                                                       : control_dir_base());
    });
    {
        std::lock_guard lock(g_control_mutex);
        g_control_dir = dir ? std::optional<fs::path>(*dir) : std::nullopt;
    }

    // 12. AppState.
    std::optional<app_lock::Duration> settle_wait;
    if (env.settle_wait) settle_wait = *env.settle_wait;
    env.states->manage(std::make_shared<AppState>(std::move(*connection), flag, settle_wait));
    auto state = env.states->get<AppState>();

    // 14. Only an unknown flag needs the keyring check.
    if (!flag) spawn_app_lock_verification(env, state);

    // 18. The credential preload; without its thread nothing may wait for it.
    if (auto recovery = recovery::spawn_secret_recovery(state, std::move(references)); recovery) {
        recovery->detach();
    } else {
        startup_report::warn("could not start the credential preload: " +
                             recovery.error().display());
        redaction::finish_preload();
    }

    // 24. Secrets of other stores, registered early without holding anyone up.
    if (auto preload = spawn_secret_preload(); preload) {
        preload->detach();
    } else {
        startup_report::warn("could not start credential preload: " + preload.error().display());
    }

    // 25. Settings-derived flags.
    AppSettings settings;
    {
        auto db = state->db.lock();
        if (auto loaded = database::load_settings(*db)) settings = std::move(*loaded);
    }
    background::KEEP_RUNNING.store(settings.keep_running_in_background);

    // 26 and 27.
    tray_and_window(env);

    // 28.
    startup_report::info(fmt::format("setup complete (+{} ms since launch)", ms_since_launch()));
    return {};
}

void verify_app_lock(Environment& env) {
    if (auto state = env.states->get<AppState>()) verify_with(env, *state);
}

namespace {

void verify_with(Environment& env, AppState& state_ref) {
    AppState* state = &state_ref;
    const app_lock::VerifierProbe probe = state->app_lock.probe();
    if (probe.kind == app_lock::VerifierProbe::Kind::Unavailable)
        startup_report::warn("could not read app-lock state from the OS keyring: " + probe.error);

    if (state->app_lock.settle_verification(probe)) {
        startup_report::info(fmt::format("step start: {}", kStepRecordFlag));
        const auto started = Clock::now();
        Status stored;
        {
            auto db = state->db.lock();
            stored = app_lock::store_configured_flag(*db, true);
        }
        if (stored)
            startup_report::info(startup_report::step_ok_line(kStepRecordFlag, started));
        else
            startup_report::warn(
                fmt::format("step degraded: {}: {}", kStepRecordFlag, stored.error().display()));
    }

    bool recheck = false;
    {
        auto status = state->app_lock.status();
        recheck = status->recheck;
    }
    if (recheck && env.hooks.start_app_lock_recheck) {
        if (auto ok = env.hooks.start_app_lock_recheck(env.app, *env.states); !ok)
            startup_report::warn("could not start the app-lock keyring recheck: " +
                                 ok.error().display());
    }

    startup_report::info(
        fmt::format("app-lock keyring check finished (+{} ms since launch)", ms_since_launch()));
    if (env.app != nullptr) (void)env.app->emit("app-lock-engaged", nullptr);
}

}  // namespace

}  // namespace klv::startup
