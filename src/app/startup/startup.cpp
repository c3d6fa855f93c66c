#include "app/startup/startup.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "account/commands/license.hpp"
#include "ai/control/attention.hpp"
#include "ai/control/claude_code.hpp"
#include "ai/control/claude_discovery.hpp"
#include "ai/control/commands/commands.hpp"
#include "ai/control/control.hpp"
#include "ai/control/tools/server.hpp"
#include "ai/mcp/secrets.hpp"
#include "app/app_lock_commands/reactions.hpp"
#include "app/builtins/builtin_runbooks.hpp"
#include "app/builtins/reconcile.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/desktop_notices.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/dispatch/runtime.hpp"
#include "app/preflight/runtime_preflight.hpp"
#include "app/preload/recovery.hpp"
#include "app/preload/secret_preload.hpp"
#include "app/shell/notify.hpp"
#include "app/shell/opener.hpp"
#include "app/shutdown/shutdown.hpp"
#include "app/startup/control_dir.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/tray/tray.hpp"
#include "app/window/background.hpp"
#include "app/window_policy/window_policy.hpp"
#include "audit_log/chain.hpp"
#include "audit_log/settings_hooks.hpp"
#include "audit_log/writer.hpp"
#include "base/dirs.hpp"
#include "base/staged.hpp"
#include "base/threads.hpp"
#include "files/access/ftp.hpp"
#include "files/access/sftp_manager.hpp"
#include "files/external/external_edit.hpp"
#include "inventory/commands/server_runtime.hpp"
#include "inventory/commands/server_save.hpp"
#include "inventory/external_secrets.hpp"
#include "inventory/group_defaults.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/identities.hpp"
#include "inventory/route.hpp"
#include "operations/health/health_state.hpp"
#include "operations/multi_host/commands.hpp"
#include "policy/effective.hpp"
#include "policy/managed_preset/managed_preset.hpp"
#include "recording/commands/recordings.hpp"
#include "remote_desktop/connect/host/install.hpp"
#include "remote_desktop/connect/install.hpp"
#include "runbooks/versions.hpp"
#include "ssh/commands/ssh_auth.hpp"
#include "ssh/remote_stream.hpp"
#include "ssh/ssh_args.hpp"
#include "store/database.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "store/settings/app_lock_flag.hpp"
#include "store/settings/settings_store.hpp"
#include "sync/engine/signals.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"
#include "transfers/transfer_manager.hpp"
#include "tunnels/commands/tunnel_commands.hpp"
#include "tunnels/manager/tunnel_manager.hpp"
#include "tunnels/proxy_passwords.hpp"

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

// How long the exit waits for the start-up threads that end by themselves (preflight, keyring
// check, credential preloads) before it leaves them behind.
constexpr std::chrono::seconds kStartupThreadsWait{1};

// The workers setup keeps until stop_workers(): the idle watcher, the keyring rechecks and the
// start-up threads that end by themselves.
struct Workers {
    std::mutex mutex;
    bool stopped = false;
    std::unique_ptr<app_lock_watcher::Watcher> idle;
    std::vector<std::unique_ptr<app_lock_watcher::Watcher>> rechecks;
    std::vector<std::thread> startup_threads;
    app_lock_watcher::Options options;
    // The installs' worker stops, run by stop_workers() in their order.
    Staged<dispatch::WorkerStop, std::function<void()>> stops;

    // Reached at the process's exit only when stop_workers() did not run (a start that failed):
    // the start-up threads are left to end with the process.
    ~Workers() {
        for (auto& t : startup_threads)
            if (t.joinable()) t.detach();
    }
};

Workers& workers() {
    static Workers value;
    return value;
}

void keep(std::thread thread) {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    w.startup_threads.push_back(std::move(thread));
}

// Runs every install's start in the list's order.
void run_installs(Environment& env, const std::shared_ptr<AppState>& state,
                  const std::filesystem::path& app_data) {
    dispatch::Installer installer{
        .states = *env.states,
        .state = state,
        .app_data = app_data,
        .request_attention = {},
        .main_window_focused = {},
        .keep = keep,
        .stop_worker =
            [](dispatch::WorkerStop stage, std::string name, std::function<void()> stop) {
                workers().stops.add(stage, std::move(name), std::move(stop));
            },
    };
    if (shell::App* app = env.app) {
        installer.request_attention = [app] { (void)app->request_attention("main"); };
        installer.main_window_focused = [app]() -> std::optional<bool> {
            const auto labels = app->window_labels();
            if (std::ranges::find(labels, "main") == labels.end()) return std::nullopt;
            return app->is_focused("main");
        };
    }
    for (const auto& install : env.installs)
        if (install.start) install.start(installer);
}

// Waits up to kStartupThreadsWait for the start-up threads, so that a quick exit does not tear
// the process down under a thread that is still logging or reading the keyring. A thread stuck
// in a slow keyring call is left behind rather than holding up the exit.
void join_startup_threads(std::vector<std::thread> threads) {
    if (threads.empty()) return;
    struct Joined {
        std::mutex mutex;
        std::condition_variable done;
        bool all = false;
        std::vector<std::thread> threads;
    };
    auto joined = std::make_shared<Joined>();
    joined->threads = std::move(threads);
    auto joiner = threads::spawn("startup-join", [joined] {
        for (auto& t : joined->threads)
            if (t.joinable()) t.join();
        {
            std::lock_guard lock(joined->mutex);
            joined->all = true;
        }
        joined->done.notify_all();
    });
    if (!joiner) {
        for (auto& t : joined->threads)
            if (t.joinable()) t.detach();
        return;
    }
    {
        std::unique_lock lock(joined->mutex);
        joined->done.wait_for(lock, kStartupThreadsWait, [&] { return joined->all; });
    }
    joiner->detach();
}

// The application's windows as the capture protection sees them. This platform has no content
// protection, so every window answers with the platform's operation.
class ShellWindow final : public window_policy::ProtectableWindow {
  public:
    explicit ShellWindow(std::string label) : label_(std::move(label)) {}
    std::string label() const override { return label_; }
    Status set_content_protected(bool on) override {
        return window_policy::set_platform_content_protection(on);
    }

  private:
    std::string label_;
};

class ShellWindows final : public window_policy::WindowSet {
  public:
    explicit ShellWindows(shell::App& app) : app_(app) {}
    std::vector<std::shared_ptr<window_policy::ProtectableWindow>> windows() override {
        std::vector<std::shared_ptr<window_policy::ProtectableWindow>> out;
        for (auto& label : app_.window_labels())
            out.push_back(std::make_shared<ShellWindow>(std::move(label)));
        return out;
    }

  private:
    shell::App& app_;
};

bool capture_protection_required(database::Connection& c) {
    return policy::policy_requires(c, window_policy::kRuleKey);
}

// Applies the capture-protection rule to every open window; on the event-loop thread.
void apply_capture_protection(shell::App& app, const dispatch::StateRegistry& states) {
    ShellWindows windows(app);
    window_policy::apply_window_policy(states, windows, capture_protection_required);
}

// The machine policy: the fixed system file, read once per process, or the test's file.
using PresetHandle = std::shared_ptr<const managed_preset::ManagedPreset>;
PresetHandle machine_policy(const Environment& env) {
    if (env.machine_policy_file)
        return std::make_shared<const managed_preset::ManagedPreset>(
            managed_preset::read_file(*env.machine_policy_file));
    // The process-wide preset is never destroyed; the handle only points at it.
    return PresetHandle(&managed_preset::current(), [](const managed_preset::ManagedPreset*) {});
}

// The windows the capture protection is applied to again after an app-lock reset: those of the
// running start, none before setup or once the exit began.
struct CaptureTarget {
    std::mutex mutex;
    shell::App* app = nullptr;
    const dispatch::StateRegistry* states = nullptr;
};

CaptureTarget& capture_target() {
    static CaptureTarget target;
    return target;
}

void reapply_capture_protection() {
    auto& target = capture_target();
    std::lock_guard lock(target.mutex);
    if (target.app == nullptr) return;
    shell::App* app = target.app;
    const dispatch::StateRegistry* states = target.states;
    app->post([app, states] { apply_capture_protection(*app, *states); });
}

// The main window as the approval queue's attention step sees it.
class ShellMainWindow final : public ai_control::attention::Window {
  public:
    explicit ShellMainWindow(shell::App* app) : app_(app) {}
    void set_title(const std::string& title) override { (void)app_->set_title("main", title); }
    void request_attention() override { (void)app_->request_attention("main"); }
    void clear_attention() override { (void)app_->clear_attention("main"); }
    bool focused() override { return app_->is_focused("main"); }
    bool visible() override { return app_->is_visible("main"); }
    void notify(std::string_view title, std::string_view body) override {
        (void)shell::notify::send({std::string(title), std::string(body), "", -1});
    }

  private:
    shell::App* app_;
};

void ai_control_attention(shell::App* app, const dispatch::StateRegistry* states,
                          const ai_control::approval::ApprovalRequest* request) {
    if (app == nullptr || states == nullptr) return;
    ai_control::attention::Environment env{
        .main_window = [app]() -> std::shared_ptr<ai_control::attention::Window> {
            const auto labels = app->window_labels();
            if (std::find(labels.begin(), labels.end(), "main") == labels.end()) return nullptr;
            return std::make_shared<ShellMainWindow>(app);
        },
        .base_title = "Kelvantrim",
        .control = [states] { return states->get<ai_control::AiControl>(); },
        .notifications_enabled = [states]() -> std::optional<bool> {
            auto state = states->get<AppState>();
            if (!state) return std::nullopt;
            auto db = state->db.lock();
            auto settings = database::load_settings(*db);
            if (!settings) return std::nullopt;
            return settings->desktop_notifications_enabled;
        },
        .tray_refresh = [] { tray::request_refresh(); },
        .blocking =
            [](std::function<void()> work) {
                dispatch::Runtime::shared().post_waiting(std::move(work));
            },
        .now_ms =
            [] {
                return std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                    .count();
            }};
    ai_control::attention::attend(env, request);
}

// The audit writer finds the database through AppState. The lookup keeps the state alive, as
// the writer's thread lives until the process ends.
audit_log::writer::DatabaseLookup audit_database(std::shared_ptr<AppState> state) {
    return [state]() -> std::optional<audit_log::writer::Database> {
        // Nobody may hold the database while the redactor waits for the preload.
        redaction::wait_for_preload();
        return audit_log::writer::Database{&state->db.mutex(), &state->db.unguarded_connection()};
    };
}

void verify_with(Environment& env, AppState& state);

policy::GrantCapability grant_capability(connect_server::GrantCapability capability) {
    switch (capability) {
        case connect_server::GrantCapability::terminal:
            return policy::GrantCapability::Terminal;
        case connect_server::GrantCapability::files:
            return policy::GrantCapability::Files;
        case connect_server::GrantCapability::tunnels:
            return policy::GrantCapability::Tunnels;
        case connect_server::GrantCapability::runbooks:
            return policy::GrantCapability::Runbooks;
        case connect_server::GrantCapability::commands:
            return policy::GrantCapability::Commands;
        case connect_server::GrantCapability::any:
            return policy::GrantCapability::Any;
    }
    return policy::GrantCapability::Any;
}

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
    keep(std::move(*started));
}

// The tray, then the main window.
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

void register_reactions() {
    namespace lock = commands::app_lock::reactions;
    lock::add(lock::Reset::window_policy, "capture protection", reapply_capture_protection);
    commands::license::reactions::add(commands::license::reactions::Published::window_policy,
                                      "capture protection",
                                      [](bool) { reapply_capture_protection(); });
}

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

    // The application-data folder (not created here).
    auto app_data = stopping_step(kStepAppData, [&]() -> Result<fs::path> {
        if (env.app_data_dir) return *env.app_data_dir;
        if (auto dir = dirs::app_data()) return *dir;
        return fail("the home folder is unknown, so there is no application-data folder");
    });
    if (!app_data) return std::unexpected(app_data.error());
    startup_report::info("app data directory: " + app_data->string());

    // The host key store of the legacy application folder, copied when ours is missing.
    auto migrated = degraded_step(kStepLegacyKnownHosts, [&] {
        return host_identity::migrate_legacy_known_hosts(*app_data);
    });
    if (migrated && *migrated == host_identity::Migration::Copied)
        startup_report::info("migrated legacy Kelvantrim SSH host identity store");

    // The host identity store.
    if (auto ok = stopping_step(kStepKnownHosts,
                                [&] { return host_identity::init(*app_data / "known_hosts"); });
        !ok)
        return ok;

    // The runtime preflight needs no state, so it starts before the database. It first fills the
    // cache of the client's key-exchange list, so that the first connection does not wait for it.
    if (auto preflight =
            spawn_runtime_preflight([] { (void)ssh_manager::supported_kex_algorithms(); });
        preflight) {
        keep(std::move(*preflight));
    } else {
        startup_report::warn("could not start runtime preflight: " + preflight.error().display());
    }

    // The database (the error carries the recovery hint).
    // Upgrade steps that need the folder-defaults rules or the runbook engine get them from here,
    // above the store.
    auto connection = stopping_step(kStepDatabase, [&] {
        return database::open(*app_data, {.nested_folder_paths = group_defaults::migrate_paths,
                                          .runbook_versions = runbook_versions::migrate});
    });
    if (!connection) return std::unexpected(connection.error());

    // Routes that no longer validate are named; their connections are refused later.
    if (auto invalid =
            degraded_step(kStepRoutes, [&] { return route::invalid_routes(*connection); }))
        for (const auto& route : *invalid)
            startup_report::warn(
                fmt::format("bastion route of server {} is invalid and will be "
                            "refused: {}",
                            route.server_id, route.reason));

    // Rows left running by the last run become interrupted.
    if (auto counts =
            degraded_step(kReconcileStepName, [&] { return reconcile_stale_rows(*connection); }))
        if (auto line = recovery_line(*counts)) startup_report::warn(*line);

    // The keyring references the credential preload reads, then the preload gate, so that
    // redaction waits for it, the audit chain's head and the machine policy.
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
            auto identity_refs = identities::secret_refs(*connection);
            if (!identity_refs) return std::unexpected(identity_refs.error());
            refs.insert(refs.end(), identity_refs->begin(), identity_refs->end());
            auto proxies = proxy_tunnel::secret_refs(*connection);
            if (!proxies) return std::unexpected(proxies.error());
            refs.insert(refs.end(), proxies->begin(), proxies->end());
            return refs;
        }))
        references = std::move(*listed);
    // Passwords of new servers whose save an earlier run did not finish, noted before any
    // command can save again; they are removed off this thread once AppState exists.
    std::vector<commands::servers::PendingPassword> unsaved;
    if (auto noted = commands::servers::pending_passwords(*connection))
        unsaved = std::move(*noted);
    else
        startup_report::warn("could not list the passwords of unfinished saves: " +
                             noted.error().display());
    redaction::begin_preload();
    audit_log::chain::refresh_head(*connection);
    {
        PresetHandle preset = machine_policy(env);
        for (const auto& problem : preset->problems)
            startup_report::warn("machine policy: " + problem);
        // Every settings load from here on sees the values the machine policy forces.
        audit_log::install_settings_hooks(
            [preset]() -> const managed_preset::ManagedPreset& { return *preset; });
    }

    // The built-in runbooks, restored to their shipped text.
    builtin_runbooks::seed(*connection);

    // The app-lock flag; unreadable counts as not set.
    bool flag = false;
    if (auto loaded = degraded_step(kStepAppLockFlag,
                                    [&] { return app_lock::load_configured_flag(*connection); }))
        flag = *loaded;

    // The private ControlMaster folder (the transfer manager takes it when it exists).
    auto dir = degraded_step(kStepTransfers, [&] {
        return create_control_dir(env.control_dir_base ? *env.control_dir_base
                                                       : control_dir_base());
    });
    if (dir) startup_report::info("SSH master folder: " + dir->string());
    {
        std::lock_guard lock(g_control_mutex);
        g_control_dir = dir ? std::optional<fs::path>(*dir) : std::nullopt;
    }
    {
        auto transfers =
            std::make_shared<TransferManager>(dir ? std::optional<fs::path>(*dir) : std::nullopt);
        transfers->set_self(transfers);
        env.states->manage(std::move(transfers));
    }
    // FTP copies in progress stop first at exit, then SFTP work; a deleted server's master and
    // remembered file route go with it.
    shutdown::add_stop_step(
        shutdown::Stage::ftp_transfers, "FTP transfers",
        [](const dispatch::StateRegistry&) { ftp_manager::shutting_down()->store(true); });
    shutdown::add_stop_step(
        shutdown::Stage::sftp_sessions, "SFTP sessions",
        [](const dispatch::StateRegistry&) { sftp_manager::shutting_down()->store(true); });
    {
        auto runtime = commands::servers::server_runtime();
        runtime.forget_file_route = [](std::string_view id) { sftp_manager::forget(id); };
        runtime.end_transfer_master = [states = env.states](std::string_view id) {
            if (auto transfers = states->get<TransferManager>()) transfers->forget_server(id);
        };
        runtime.forget_health = [states = env.states](std::string_view id) {
            if (auto health = states->get<HealthState>()) health->forget(id);
        };
        runtime.keep_health_of = [states = env.states](const std::unordered_set<std::string>& ids) {
            if (auto health = states->get<HealthState>()) health->keep_only(ids);
        };
        commands::servers::install_server_runtime(std::move(runtime));
    }

    // The page's events and the windows the app lock's reset protects again, in place before any
    // command can reach AppState.
    if (shell::App* app = env.app) {
        dispatch::page_events::set_sink([app](std::string_view name, std::string payload,
                                              std::optional<std::string_view> window) {
            return app->emit(std::string(name), std::move(payload),
                             window ? std::optional<std::string>(*window) : std::nullopt);
        });
        // Desktop notices go to the notification server of the window's session.
        dispatch::desktop_notices::set_sink(
            [](std::string_view title, std::string_view body) -> Status {
                auto shown = shell::notify::send({std::string(title), std::string(body), "", -1});
                if (!shown) return std::unexpected(std::move(shown.error()));
                return {};
            });
        auto& target = capture_target();
        std::lock_guard lock(target.mutex);
        target.app = app;
        target.states = env.states;
    }
    {
        auto& w = workers();
        std::lock_guard lock(w.mutex);
        w.stopped = false;
        w.options = env.watcher_options;
    }

    // The access check of every connection and the restore of the synced key files it needs,
    // in place before any command can reach AppState.
    connect_server::install_connect_checks({
        .access =
            [](database::Connection& c, models::Server& server,
               const std::vector<std::string>& keys, connect_server::GrantCapability capability) {
                const std::vector<std::string_view> views(keys.begin(), keys.end());
                return policy::require_connect_under(policy::current(c), c, server, views,
                                                     grant_capability(capability));
            },
        .key_files = sync_worker::ensure_server_key_files,
    });

    // Streamed remote runs stop at exit: every run's flag is raised, and a run that starts
    // during the exit starts stopped.
    shutdown::add_stop_step(
        shutdown::Stage::remote_streams, "streamed remote runs",
        [](const dispatch::StateRegistry&) { remote_stream::RUNS().cancel_all(); });
    // Multi-host runs stop with them: every active run's flag is raised, and the routine waits
    // while a multi_host_run call has not stored its final state yet, so that the runs end stored
    // "cancelled"; a row it misses is marked interrupted at the next start.
    shutdown::add_stop_step(
        shutdown::Stage::remote_streams, "multi-host runs",
        [](const dispatch::StateRegistry&) { (void)commands::multi_host::stop_runs(); },
        [](const dispatch::StateRegistry&) { return commands::multi_host::runs_in_flight(); });

    // AppState.
    std::optional<app_lock::Duration> settle_wait;
    if (env.settle_wait) settle_wait = *env.settle_wait;
    env.states->manage(std::make_shared<AppState>(std::move(*connection), flag, settle_wait));
    auto state = env.states->get<AppState>();

    // The terminal engine beside AppState, with its stop step: terminals stop before tunnels,
    // which a terminal's ssh may be using.
    commands::pty::install(*env.states);

    // The tunnel manager beside AppState, with its stop step, which also ends the rows of the
    // running tunnels "closed" at the quit time. A deleted server's tunnels stop with it.
    env.states->manage(std::make_shared<TunnelManager>());
    shutdown::add_stop_step(shutdown::Stage::app_state, "tunnels", commands::tunnels::stop_all);
    {
        auto runtime = commands::servers::server_runtime();
        runtime.stop_tunnels = [states = env.states](const std::vector<std::string>& ids) {
            commands::tunnels::stop_server_tunnels(*states, ids);
        };
        runtime.record_stopped = commands::tunnels::record_stopped;
        commands::servers::install_server_runtime(std::move(runtime));
    }
    // The transfer manager stops after the terminals and the tunnels.
    shutdown::add_stop_step(shutdown::Stage::app_state, "transfer manager",
                            [](const dispatch::StateRegistry& states) {
                                if (auto transfers = states.get<TransferManager>())
                                    transfers->shutdown();
                            });

    if (!unsaved.empty()) {
        auto sweep = threads::spawn("keyring-sweep", [state, unsaved = std::move(unsaved)] {
            (void)commands::servers::sweep_unsaved_passwords(state->db, unsaved);
        });
        if (sweep)
            keep(std::move(*sweep));
        else
            startup_report::warn("could not start the sweep of unsaved passwords: " +
                                 sweep.error().display());
    }

    // Only an unknown flag needs the keyring check.
    if (!flag) spawn_app_lock_verification(env, state);

    // The recording registry beside AppState, its stop step and the start-up retention pass.
    if (auto retention = commands::recordings::install(*env.states, *app_data))
        keep(std::move(*retention));

    // The external-edit table beside AppState, emptied first so that copies left by an earlier
    // run go. At exit every watch ends; a copy whose changes never reached the server is kept
    // aside rather than deleted. Its watcher starts with the first watch, not here.
    {
        auto edits = std::make_shared<ExternalEdits>(*app_data / external_edit::kRootName);
        edits->clear();
        env.states->manage(std::move(edits));
        shutdown::add_stop_step(shutdown::Stage::external_edits, "external edits",
                                [unsent = *app_data / external_edit::kUnsentName](
                                    const dispatch::StateRegistry& states) {
                                    if (auto edits = states.get<ExternalEdits>())
                                        external_edit::stop_at_exit(*edits, unsent);
                                });
        external_edit::set_file_opener(shell::opener::open_path);
    }

    // Sign-in prompts of background ssh runs reach the page from here on. Without a window
    // nobody could answer them, so they stay declined at once.
    if (env.app != nullptr) {
        shell::App* app = env.app;
        commands::ssh_auth::install(
            [](std::string_view event, const nlohmann::ordered_json& payload) {
                (void)dispatch::page_events::emit(event, payload);
            },
            *env.states, [app] { (void)app->request_attention("main"); });
    }

    // The Connect manager, made now rather than on first use: its settings decide whether this
    // computer is reachable for calls from the start.
    {
        remote_connect::Attention attention;
        if (env.app != nullptr) {
            shell::App* app = env.app;
            attention.request = [app](remote_connect::AttentionKind) {
                (void)app->request_attention("main");
            };
            // A call answered by itself tells the person at this computer only when the window
            // is not where they look.
            attention.main_window_focused = [app]() -> std::optional<bool> {
                const auto labels = app->window_labels();
                if (std::ranges::find(labels, "main") == labels.end()) return std::nullopt;
                return app->is_focused("main");
            };
        }
        auto connect = remote_connect::install(*env.states, dispatch::AppHandle{env.states},
                                               std::move(attention));
        // Only this window module can share the screen: the host runner comes from here.
        if (connect) remote_connect::host::install(*connect);
    }

    // The credential preload; without its thread nothing may wait for it.
    if (auto recovery = recovery::spawn_secret_recovery(state, std::move(references)); recovery) {
        keep(std::move(*recovery));
    } else {
        startup_report::warn("could not start the credential preload: " +
                             recovery.error().display());
        redaction::finish_preload();
    }

    // The audit writer.
    audit_log::writer::start(audit_database(state));

    // The account session as it stands, and the background refresh of the account document
    // (after the audit writer, which records a session the service ended).
    commands::license::start(state);

    // Capture protection for the windows that exist; later windows get it when they open.
    if (env.app != nullptr) apply_capture_protection(*env.app, *env.states);

    // The subsystems, in the list's order.
    run_installs(env, state, *app_data);

    // The app-lock idle watcher.
    if (auto idle = app_lock_watcher::spawn(*env.states, env.watcher_options); idle) {
        auto& w = workers();
        std::lock_guard lock(w.mutex);
        w.idle = std::move(*idle);
    } else {
        startup_report::warn("could not start the app-lock idle watcher: " +
                             idle.error().display());
    }

    // Secrets of other stores, registered early without holding anyone up.
    PreloadSources sources{.vault_config = [] {
        auto config = external_secrets::vault_config();
        return config && *config;
    }};
    sources.mcp_profiles = mcp_client::preload_secrets;
    if (auto preload = spawn_secret_preload(std::move(sources)); preload) {
        keep(std::move(*preload));
    } else {
        startup_report::warn("could not start credential preload: " + preload.error().display());
    }

    // AI Control: read without the seal key (every action asks until the key is known), its
    // leftover headers files gone, the tray's port and the exit step, and its own start-up
    // thread when the saved switch is on.
    {
        ai_control::Notifier notifier{
            .emit =
                [](std::string_view name, std::string json) {
                    if (auto payload = dispatch::page_events::Payload::written(std::move(json)))
                        (void)dispatch::page_events::emit(name, std::move(*payload));
                },
            // Every window listens to events; only the main window opens an agent's tab.
            .emit_main =
                [](std::string_view name, std::string json) {
                    if (auto payload = dispatch::page_events::Payload::written(std::move(json)))
                        (void)dispatch::page_events::emit_to("main", name, std::move(*payload));
                },
            .attention =
                [app = env.app,
                 states = env.states](const ai_control::approval::ApprovalRequest* r) {
                    ai_control_attention(app, states, r);
                },
            .tray_refresh = [] { tray::request_refresh(); }};
        auto ai = ai_control::AiControl::create({.data_folder = *app_data,
                                                 .notifier = std::move(notifier),
                                                 .session_exited = [](const std::string& id) {
                                                     auto entry = terminal::screen::get(id);
                                                     if (!entry) return true;
                                                     std::lock_guard hold(entry->mutex);
                                                     return entry->exited;
                                                 }});
        env.states->manage(ai);
        commands::ai_control::install(ai);
        {
            const dispatch::StateRegistry* states = env.states;
            ai->set_mcp_service(ai_control::tools::mcp_service(
                {.control = [states] { return states->get<ai_control::AiControl>(); },
                 .started = [states] { return states->get<AppState>() != nullptr; },
                 .locked =
                     [states] {
                         auto state = states->get<AppState>();
                         return state && state->app_lock.is_locked();
                     },
                 .body = {},
                 .state = [states] { return states->get<AppState>(); },
                 .pty = [states] { return states->get<PtyManager>(); },
                 .transfers = [states] { return states->get<TransferManager>(); }}));
        }
        std::weak_ptr<ai_control::AiControl> weak = ai;
        // A registration pass waits on `claude` and the keyring: a task of the waiting lane.
        ai->set_registration([weak](std::uint64_t generation) {
            auto owner = weak.lock();
            if (!owner) return;
            owner->runtime()->post_waiting([weak, generation] {
                auto control = weak.lock();
                if (!control) return;
                ai_control::claude_code::pass(*control, generation, [&control] {
                    return ai_control::claude_code::find_claude(control->clock());
                });
            });
        });
        env.states->manage(std::make_shared<tray::AiControlPort>(tray::AiControlPort{
            .enabled =
                [weak] {
                    auto a = weak.lock();
                    return a && a->config().enabled;
                },
            .full_access =
                [weak] {
                    auto a = weak.lock();
                    return a && a->approvals().full_access();
                },
            .pending_approvals = [weak]() -> std::uint64_t {
                auto a = weak.lock();
                return a ? a->approvals().count() : 0;
            },
            .configure = [weak](bool enabled) -> tray::Void {
                auto a = weak.lock();
                if (!a) return {};
                auto r = commands::ai_control::ai_control_configure(*a, enabled, std::nullopt);
                if (!r) return std::unexpected(r.error());
                return {};
            },
            .revoke_full_access =
                [weak] {
                    if (auto a = weak.lock()) commands::ai_control::revoke_full_access(*a);
                }}));
        shutdown::add_stop_step(shutdown::Stage::ai_control, "AI Control",
                                [](const dispatch::StateRegistry& states) {
                                    if (auto a = states.get<ai_control::AiControl>())
                                        a->stop_at_exit();
                                });
        if (ai->config().enabled) ai_control::init(ai);
    }

    // Settings-derived flags.
    AppSettings settings;
    {
        auto db = state->db.lock();
        if (auto loaded = database::load_settings(*db)) settings = std::move(*loaded);
    }
    background::KEEP_RUNNING.store(settings.keep_running_in_background);
    // "autostart-sync" is started by run() right after this sequence.

    // The tray, then the main window (unless started in the background with a tray).
    tray_and_window(env);

    // The end of the sequence, with the time an operator waited for it.
    startup_report::info(fmt::format("setup complete (+{} ms since launch)", ms_since_launch()));
    return {};
}

Status start_app_lock_recheck(shell::App* /*app*/, dispatch::StateRegistry& states) {
    auto& w = workers();
    std::lock_guard lock(w.mutex);
    // After the exit began nothing may start a thread that reads the managed states.
    if (w.stopped) return fail("the application is exiting");
    auto recheck = app_lock_watcher::spawn_recheck(states, w.options);
    if (!recheck) return std::unexpected(recheck.error());
    std::erase_if(w.rechecks, [](const auto& r) { return r->finished(); });
    w.rechecks.push_back(std::move(*recheck));
    return {};
}

void stop_workers() {
    std::unique_ptr<app_lock_watcher::Watcher> idle;
    std::vector<std::unique_ptr<app_lock_watcher::Watcher>> rechecks;
    std::vector<std::thread> startup_threads;
    {
        auto& w = workers();
        std::lock_guard lock(w.mutex);
        w.stopped = true;
        idle = std::move(w.idle);
        rechecks = std::move(w.rechecks);
        startup_threads = std::move(w.startup_threads);
    }
    // Destroying a watcher stops its thread and waits for it; outside the lock, as a recheck
    // pass may take a while to notice.
    idle.reset();
    rechecks.clear();
    // The workers the installs started read the managed states, the database and the system
    // clock: they end here, in their stop order (dispatch::WorkerStop), before the process's
    // statics go, also where no shutdown step runs.
    auto& stops = workers().stops;
    stops.run_each([](std::string_view name, std::string_view what) {
        startup_report::warn(fmt::format("stopping the {} failed: {}", name, what));
    });
    stops.clear();
    join_startup_threads(std::move(startup_threads));
    // The audit writer stores what is queued, so no batch is half-way through the database while
    // the state is torn down; a batch stuck behind the database lock is given up after a moment.
    if (!audit_log::writer::stop(std::chrono::milliseconds(500)))
        startup_report::warn("the audit log writer did not finish its last batch before exit");
    // The window goes away after this: nothing reaches the page or its windows any more.
    dispatch::page_events::set_sink(nullptr);
    dispatch::desktop_notices::set_sink(nullptr);
    auto& target = capture_target();
    std::lock_guard lock(target.mutex);
    target.app = nullptr;
    target.states = nullptr;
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
    // The check may outlast a quick exit; the window is not told once the exit began.
    bool exiting = false;
    {
        auto& w = workers();
        std::lock_guard lock(w.mutex);
        exiting = w.stopped;
    }
    if (env.app != nullptr && !exiting)
        (void)dispatch::page_events::emit(app_lock_watcher::kEngagedEvent);
}

}  // namespace

}  // namespace klv::startup
