#include "app/startup/run.hpp"

#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "account/commercial_client.hpp"
#include "account/http/http.hpp"
#include "ai/assistant/provider.hpp"
#include "app/dispatch/app_state.hpp"
#include "app/dispatch/channel.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/page_events.hpp"
#include "app/shutdown/shutdown.hpp"
#include "app/startup/close_question.hpp"
#include "app/startup/startup.hpp"
#include "app/startup_report/startup_report.hpp"
#include "app/tray/tray.hpp"
#include "app/window/background.hpp"
#include "app/window/workspace_windows.hpp"
#include "base/try.hpp"
#include "inventory/commands/opened_servers_file.hpp"
#include "remote_desktop/media/x11/input.hpp"
#include "store/settings/settings_store.hpp"
#include "sync/engine/sync_keys.hpp"
#include "telemetry/telemetry_sender.hpp"
#include "terminal/consoles/serial_port.hpp"
#include "updates/app_update_install.hpp"

namespace klv::startup {
namespace {

// The running App, for the single-instance guard's thread; null outside the event loop.
std::atomic<shell::App*> g_app{nullptr};
// The running application's state registry, for the window-event handler; null outside run().
std::atomic<dispatch::StateRegistry*> g_states{nullptr};

std::string ms_since_launch() {
    auto launched = startup_report::launched_at();
    if (!launched) return "0";
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        startup_report::MonoClock::now() - *launched);
    return std::to_string(ms.count());
}

// The dispatcher answers with JSON text, which reaches the page as it stands (redacted): the
// value in the record's own member order, or the error as the dispatcher made it (the DomainError
// object with its code and correlation id, or the plain text of an argument that could not be
// read).
void answer(shell::Reply& reply, dispatch::Outcome outcome) {
    reply.send_text(outcome.ok, std::move(outcome.json));
}

// The streaming commands' channels are the shell's, under the id the page chose.
class ShellChannel final : public dispatch::OutputChannel {
  public:
    explicit ShellChannel(shell::Channel channel) : channel_(std::move(channel)) {}
    const std::string& id() const override { return channel_.id(); }
    Status send_frame(dispatch::FrameKind kind, std::string_view body) override {
        return channel_.send_frame(static_cast<std::uint8_t>(kind), body);
    }
    Status try_send_frame(dispatch::FrameKind kind, std::string_view body) override {
        return channel_.try_send_frame(static_cast<std::uint8_t>(kind), body);
    }
    void close() override { channel_.close(); }
    bool closed() const override { return channel_.closed(); }

  private:
    shell::Channel channel_;
};

shell::WindowOptions main_window_options() {
    shell::WindowOptions options;
    options.label = "main";
    options.title = "Kelvantrim";
    options.page = "index.html";
    options.width = 1400;
    options.height = 900;
    options.min_width = 1000;
    options.min_height = 640;
    options.hidden = true;
    return options;
}

// SIGTERM and SIGINT end the event loop like closing the main window does, so that the exit
// steps run and the web processes are reaped instead of being orphaned.
gboolean on_quit_signal(gpointer data) {
    startup_report::info("quit signal received: Kelvantrim exits");
    static_cast<shell::App*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
}

}  // namespace

shell::CommandHandler command_handler(std::shared_ptr<const dispatch::Dispatcher> dispatcher) {
    auto gate = dispatch::locked_gate(std::move(dispatcher));
    return [gate](std::string name, nlohmann::json args, std::string label, shell::Reply reply) {
        // When the page first reached the backend: the start-up time an operator waits for.
        static std::atomic<bool> first{true};
        if (first.exchange(false))
            startup_report::info(fmt::format("first call from the page: {} (+{} ms since launch)",
                                             name, ms_since_launch()));
        auto shared = std::make_shared<shell::Reply>(std::move(reply));
        dispatch::Call call{
            name, std::move(args), std::move(label),
            [shared](dispatch::Outcome outcome) { answer(*shared, std::move(outcome)); }};
        if (!gate(std::move(call))) shared->send_error(dispatch::not_found_message(name));
    };
}

std::shared_ptr<dispatch::ChannelOpener> channel_opener(shell::App& app) {
    auto opener = std::make_shared<dispatch::ChannelOpener>();
    opener->open = [&app](std::string_view label,
                          std::string_view id) -> Result<std::shared_ptr<dispatch::OutputChannel>> {
        auto channel = KLV_TRY(app.open_channel(std::string(label), std::string(id)));
        return std::make_shared<ShellChannel>(std::move(channel));
    };
    return opener;
}

void on_second_launch(shell::App& app, const shell::single_instance::Launch& launch) {
    // A servers file comes first: the page hears of it even when the window stays hidden.
    if (auto opened = commands::servers::servers_file_argument(launch.args, launch.working_dir)) {
        startup_report::info("servers file opened: " + *opened);
        commands::servers::OPENED_SERVERS_FILE.put(std::move(*opened));
        if (auto sent = dispatch::page_events::emit_to("main", "servers-file://opened"); !sent)
            startup_report::warn("could not tell the page of the opened servers file: " +
                                 sent.error().display());
    }
    if (launch.args.size() >= 2 && started_in_background(launch.args)) return;
    startup_report::info("Kelvantrim was launched again: focusing the running window");
    if (auto shown = app.focus("main"); !shown)
        startup_report::warn("could not show the main window: " + shown.error().display());
}

void on_page_load(const std::string& label, shell::PageLoad event) {
    startup_report::info(fmt::format("webview '{}' page load {} (+{} ms since launch)", label,
                                     event == shell::PageLoad::Started ? "Started" : "Finished",
                                     ms_since_launch()));
}

void on_window_event(shell::App& app, dispatch::StateRegistry& states, shell::WindowEvent& event) {
    if (event.kind == shell::WindowEventKind::CloseRequested) {
        // Only "main" may be kept: hidden to the tray while the app keeps running there. A close
        // that would quit asks first while terminals are open.
        background::desktop::on_main_close_requested(app, states, event);
        close_question::on_main_close_requested(app, states, event);
    } else if (event.kind == shell::WindowEventKind::Destroyed) {
        if (event.label == background::kMainLabel) {
            app.exit(0);
        } else {
            workspace_windows::on_window_destroyed(event.label);
        }
    }
}

void on_window_event(shell::App& app, shell::WindowEvent& event) {
    // Outside run() (tests that drive the handler with an App of their own) an empty registry
    // stands in: there is no AppState, so the one-time notice has nothing to record.
    static dispatch::StateRegistry empty;
    dispatch::StateRegistry* states = g_states.load();
    on_window_event(app, states != nullptr ? *states : empty, event);
}

namespace {

// Builds the tray over the running App; true when its icon exists.
bool build_tray(shell::App& app, dispatch::StateRegistry& states) {
    tray::init(tray::handle_for_app(app, states));
    return background::TRAY_AVAILABLE.load();
}

// The tray's updater uses the registry and the App, which end with run(): it stops first. A
// rebuild it has under way may wait for the event loop, which is therefore turned until it ends.
void stop_tray() {
    tray::stop_refresher([] { g_main_context_iteration(nullptr, FALSE); });
}

// The start-at-login reconciliation with the desktop, on its own thread, from the stored setting;
// the tray shows the outcome and re-reads the recent servers after it.
void start_autostart_sync(dispatch::StateRegistry& states) {
    auto state = states.get<AppState>();
    if (!state) return;
    AppSettings settings;
    {
        auto db = state->db.lock();
        if (auto loaded = database::load_settings(*db)) settings = std::move(*loaded);
    }
    background::desktop::sync_at_startup(states, settings.start_at_login, [] {
        if (auto handle = tray::current()) tray::refresh_with(*handle, true);
    });
}

}  // namespace

// Under automation only: the account service a window test runs (its origin, signing key and
// the CA of its certificate) in place of the built-in one. Release builds never get here.
void replace_account_service(const char* file) {
    std::ifstream in(file);
    const auto value = nlohmann::json::parse(in, nullptr, false);
    if (!value.is_object() || !value.value("origin", nlohmann::json()).is_string() ||
        !value.value("verifying_key_pem", nlohmann::json()).is_string() ||
        !value.value("trust_roots_pem", nlohmann::json()).is_string()) {
        startup_report::warn(std::string("unreadable automation account service file ") + file);
        return;
    }
    account::testing::set_built_in(value["origin"].get<std::string>(),
                                   value["verifying_key_pem"].get<std::string>());
    http::testing::set_trust_roots(value["trust_roots_pem"].get<std::string>());
    startup_report::warn("account service replaced for automation (test build)");
}

// The language-model provider of a window test: its Anthropic origin and the CA its TLS leaf
// comes from, added to the trust roots already in place (an account service's, when both run).
void replace_ai_provider(const char* file) {
    std::ifstream in(file);
    const auto value = nlohmann::json::parse(in, nullptr, false);
    if (!value.is_object() || !value.value("anthropic_origin", nlohmann::json()).is_string() ||
        !value.value("trust_roots_pem", nlohmann::json()).is_string()) {
        startup_report::warn(std::string("unreadable automation AI provider file ") + file);
        return;
    }
    ai_suggest::testing::set_anthropic_origin(value["anthropic_origin"].get<std::string>());
    http::testing::set_trust_roots(http::trust_roots_pem().value_or("") +
                                   value["trust_roots_pem"].get<std::string>());
    startup_report::warn("AI provider replaced for automation (test build)");
}

// The update site of a window test: its manifests, its key and its roots, added to the account
// service's roots.
void replace_update_site(const char* file) {
    std::ifstream in(file);
    const auto value = nlohmann::json::parse(in, nullptr, false);
    const auto text = [&value](const char* key) {
        return value.is_object() && value.value(key, nlohmann::json()).is_string();
    };
    if (!text("stable_url") || !text("beta_url") || !text("public_key_pem") ||
        !text("trust_roots_pem")) {
        startup_report::warn(std::string("unreadable automation update site file ") + file);
        return;
    }
    app_update::testing::set_configuration(app_update::Configuration{
        value["stable_url"].get<std::string>(), value["beta_url"].get<std::string>(),
        value["public_key_pem"].get<std::string>()});
    http::testing::set_trust_roots(http::trust_roots_pem().value_or("") +
                                   value["trust_roots_pem"].get<std::string>());
    startup_report::warn("update site replaced for automation (test build)");
}

// "first,cycle" in whole seconds: the telemetry sender's waits, shortened for a window test.
void replace_telemetry_delays(const char* text) {
    long first = 0;
    long cycle = 0;
    char tail = 0;
    if (std::sscanf(text, "%ld,%ld%c", &first, &cycle, &tail) != 2 || first < 0 || cycle < 1) {
        startup_report::warn(std::string("unreadable automation telemetry delays ") + text);
        return;
    }
    telemetry::testing::set_delays(
        telemetry::Delays{std::chrono::seconds(first), std::chrono::seconds(cycle)});
    startup_report::warn(
        fmt::format("telemetry waits {} s, then every {} s (automation)", first, cycle));
}

bool automation_allowed() {
#ifdef KLV_ALLOW_AUTOMATION
    return true;
#else
    return false;
#endif
}

bool automation_requested(const std::vector<std::string>& args) {
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == kAutomationSwitch) return true;
    return false;
}

int run(int argc, char** argv, const RegisterCommands& register_commands,
        std::span<const dispatch::Install> installs) {
    std::vector<std::string> args(argv, argv + argc);
    const bool automation = automation_requested(args);
    if (automation && !automation_allowed()) {
        startup_report::error(
            "--automation is accepted by test and benchmark builds only; not starting");
        return kExitAutomationRefused;
    }

    // A later launch hands its arguments to the running instance and ends here.
    shell::single_instance::Launch launch;
    launch.args = args;
    {
        std::error_code ec;
        launch.working_dir = std::filesystem::current_path(ec);
    }
    std::unique_ptr<shell::single_instance::Guard> guard;
    auto acquired = shell::single_instance::acquire(launch, [](shell::single_instance::Launch l) {
        shell::App* app = g_app.load();
        if (app == nullptr) return;
        app->post([app, l = std::move(l)] { on_second_launch(*app, l); });
    });
    if (!acquired) {
        startup_report::warn("single-instance guard unavailable, running without it: " +
                             acquired.error().display());
    } else if (std::holds_alternative<shell::single_instance::Forwarded>(*acquired)) {
        return 0;
    } else if (auto* unanswered = std::get_if<shell::single_instance::Unanswered>(&*acquired)) {
        // Its database, audit chain and tray are in use: a second instance must not start.
        startup_report::error(
            "Kelvantrim is already running but did not answer this launch; not starting a second "
            "instance (" +
            unanswered->reason.display() + ")");
        return 1;
    } else if (auto* elsewhere = std::get_if<shell::single_instance::Elsewhere>(&*acquired)) {
        startup_report::report_fatal(
            fmt::format("Kelvantrim is already running on the data folder {} with another runtime "
                        "folder (XDG_RUNTIME_DIR), so this launch cannot hand over to it. Quit "
                        "that Kelvantrim first; a second instance would write the same workspace.",
                        elsewhere->data_dir.string()),
            false);
        return 1;
    } else {
        guard = std::move(std::get<0>(*acquired));
    }

    // A servers file named on the command line waits for the page, which takes it when it loads.
    if (auto opened = commands::servers::servers_file_argument(args, launch.working_dir))
        commands::servers::OPENED_SERVERS_FILE.put(std::move(*opened));

    dispatch::StateRegistry states;
    dispatch::CommandTable table;
    if (register_commands) register_commands(table);
    auto dispatcher = std::make_shared<const dispatch::Dispatcher>(std::move(table), states);

    shell::App* app_ptr = nullptr;
    shell::AppOptions options;
    options.on_command = command_handler(dispatcher);
    options.on_window_event = [&app_ptr, &states](shell::WindowEvent& event) {
        if (app_ptr != nullptr) on_window_event(*app_ptr, states, event);
    };
    options.on_page_load = on_page_load;
    options.automation = automation;
    if (automation) {
        startup_report::warn("started under WebDriver automation (a test or benchmark build)");
        if (const char* root = std::getenv(kAutomationSysfsRootEnv); root && *root) {
            serial_port::testing::set_sysfs_root(root);
            startup_report::warn(std::string("listing serial ports under ") + root +
                                 " (automation)");
        }
        if (const char* file = std::getenv(kAutomationAccountServiceEnv); file && *file)
            replace_account_service(file);
        if (const char* file = std::getenv(kAutomationAiProviderEnv); file && *file)
            replace_ai_provider(file);
        if (const char* file = std::getenv("KLV_AUTOMATION_UPDATE_SITE"); file && *file)
            replace_update_site(file);
        if (const char* delays = std::getenv("KLV_AUTOMATION_TELEMETRY_DELAYS"); delays && *delays)
            replace_telemetry_delays(delays);
    }

    startup_report::info(
        fmt::format("building the window shell (GTK 3, WebKitGTK 4.1) (+{} ms since launch)",
                    ms_since_launch()));
    Result<std::unique_ptr<shell::App>> created = fail("not built");
    try {
        created = shell::App::create(std::move(options));
    } catch (const std::exception& e) {
        std::fprintf(stderr,
                     "kelvantrim: the window shell's context panicked during creation: %s\n",
                     e.what());
        return kExitShellPanicked;
    }
    if (!created) {
        const std::string text =
            "building the GTK/WebKitGTK application: " + created.error().display();
        startup_report::report_fatal(text, startup_report::mentions_webview(text));
        return kExitShellBuildFailed;
    }
    std::unique_ptr<shell::App> app = std::move(*created);
    app_ptr = app.get();
    g_app.store(app_ptr);
    g_states.store(&states);
    // The window commands find the shell in the registry; the registry does not own it.
    states.manage(std::shared_ptr<shell::App>(app_ptr, [](shell::App*) {}));
    states.manage(channel_opener(*app_ptr));
    // A shared screen's clipboard is this window's: its calls run on the window's loop.
    remote_connect::media::x11::install_clipboard_layer(
        remote_connect::media::x11::shell_clipboard(*app_ptr));

    Environment env;
    env.app = app_ptr;
    env.states = &states;
    env.hooks.build_tray = build_tray;
    env.args = args;
    env.installs = installs;
    env.hooks.start_app_lock_recheck = start_app_lock_recheck;
    std::optional<Error> setup_error;
    app->post([&] {
        if (auto made = app_ptr->create_window(main_window_options()); !made)
            startup_report::warn("could not create the main window: " + made.error().display());
        startup_report::info(
            fmt::format("main window created (+{} ms since launch)", ms_since_launch()));
        if (auto ok = setup(env); !ok) {
            setup_error = ok.error();
            app_ptr->exit(1);
            return;
        }
        start_autostart_sync(states);
        startup_report::info("event loop ready");
    });

    // A restart into an installed update ends the loop; the program is started again below,
    // once the single-instance guard is gone.
    std::mutex restart_mutex;
    std::optional<std::string> restart_path;
    app_update::set_restart_sink([&](const std::string& path) {
        {
            std::lock_guard lock(restart_mutex);
            restart_path = path;
        }
        app_ptr->post([app_ptr] { app_ptr->exit(0); });
    });

    const guint term_source = g_unix_signal_add(SIGTERM, on_quit_signal, app_ptr);
    const guint int_source = g_unix_signal_add(SIGINT, on_quit_signal, app_ptr);
    sync_keys::purge_persistent_keys();
    startup_report::info("entering the event loop");
    const int code = app->run();
    g_source_remove(term_source);
    g_source_remove(int_source);
    g_app.store(nullptr);
    g_states.store(nullptr);
    guard.reset();
    // A start-up failure is a refusal with its reason, not a crash: the operator gets the fatal
    // report (log, standard error and dialog) and the program ends with a status, leaving no
    // core behind. The other workers never started.
    if (setup_error) {
        // Close the windows first, so that their web processes end with this process.
        app.reset();
        stop_workers();
        const std::string message = "Failed to setup app: " + setup_error->display();
        startup_report::report_fatal(startup_report::fatal_message_for_panic(message),
                                     startup_report::mentions_webview(message));
        return kExitSetupFailed;
    }
    startup_report::info("application exit");
    stop_workers();
    shutdown_children(states);
    sync_keys::purge_persistent_keys();
    background::desktop::wait_for_startup_sync([] { g_main_context_iteration(nullptr, FALSE); });
    stop_tray();
    app_update::set_restart_sink({});
    std::optional<std::string> restart;
    {
        std::lock_guard lock(restart_mutex);
        restart = restart_path;
    }
    if (restart) {
        app.reset();
        // Every descriptor is close-on-exec; the new program gets the original arguments.
        std::vector<char*> again(argv, argv + argc);
        again.push_back(nullptr);
        ::execv(restart->c_str(), again.data());
        startup_report::error("could not restart into " + *restart + ": " + std::strerror(errno));
        return 1;
    }
    return code;
}

}  // namespace klv::startup
