#include "app/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/desktop_module.hpp"
#include "app/preflight/runtime_preflight.hpp"
#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "cli/cli.hpp"
#include "ssh/askpass_client.hpp"
#include "store/keyring/keyring.hpp"
#include "tunnels/relay/proxy_relay.hpp"

namespace klv::app {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

// The desktop application's first steps: everything before the window shell.
int run_desktop(int argc, char** argv) {
    startup_report::mark_launch();
    startup_report::init();
    startup_report::install_panic_hook();
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        startup_report::error(
            "Kelvantrim requires a graphical Linux session (DISPLAY or WAYLAND_DISPLAY).");
        return kExitUsage;
    }
    // Only the main thread exists yet, so changing the environment is safe here.
    runtime_preflight::configure_webkit_compositing();
    runtime_preflight::configure_runtime_path();
    runtime_preflight::configure_gstreamer_runtime();
    // The window libraries load only now, after the checks and with the environment they read.
    auto entry = desktop_module::load();
    if (!entry) {
        startup_report::error("Kelvantrim's window module could not be loaded: " +
                              entry.error().display());
        return kExitUsage;
    }
    return (*entry)(argc, argv);
}

// The relay reads its proxy password from the OS keyring by reference.
Result<std::optional<std::string>> proxy_password_lookup(std::string_view reference) {
    return vault::platform::get_secret(reference);
}

}  // namespace

const std::string& usage_text() {
    return cli::usage_text();
}

int main(int argc, char** argv) {
    // The relay and the askpass client are started by `ssh`; they come first and never touch the
    // start-up log.
    if (const auto code = proxy_tunnel::run_if_requested(argc, argv, proxy_password_lookup))
        return *code;
    if (askpass::client_requested()) return askpass::run_client(argc, argv);
    // The command-line tool; nothing when the arguments are for the desktop application.
    if (const auto code = cli::run(argc, argv)) return *code;
    return run_desktop(argc, argv);
}

}  // namespace klv::app
