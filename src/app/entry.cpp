#include "app/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "ssh/askpass_client.hpp"
#include "store/keyring/keyring.hpp"
#include "tunnels/proxy_relay.hpp"

namespace klv::app {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

bool env_set(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
}

void print_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The desktop application's first steps: everything before the window shell.
int run_desktop() {
    startup_report::mark_launch();
    startup_report::init();
    startup_report::install_panic_hook();
    if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) {
        startup_report::error(
            "Kelvantrim requires a graphical Linux session (DISPLAY or WAYLAND_DISPLAY).");
        return kExitUsage;
    }
    startup_report::error(
        "kelvantrim: this build has no desktop window yet; only --help and --version work.");
    return kExitFailure;
}

// The relay reads its proxy password from the OS keyring by reference.
Result<std::optional<std::string>> proxy_password_lookup(std::string_view reference) {
    return vault::platform::get_secret(reference);
}

}  // namespace

const std::string& usage_text() {
    static const std::string text =
        "Kelvantrim command line\n"
        "\n"
        "Usage:\n"
        "  kelvantrim <server>          Open an SSH session to a saved server\n"
        "  kelvantrim ssh <server>      Same\n"
        "  kelvantrim list [--json]     List saved servers (--list works too)\n"
        "  kelvantrim add --name N --host H [--port P] [--user U] [--group G]\n"
        "                 [--tag T]... [--key PATH] [--jump NAME]\n"
        "                               Save a new SSH server\n"
        "  kelvantrim --install-cli     Make `kelvantrim` available in new terminals\n"
        "  kelvantrim --help | --version\n"
        "\n"
        "<server> is a saved server's name, host or id (name matching ignores case).\n"
        "add: the server signs in with --key or the SSH agent. Passwords are never\n"
        "taken on the command line; add one to the server in the app. --user and\n"
        "--port default to the group's defaults, --tag can repeat, and --jump names\n"
        "the saved server to reach it through.\n"
        "A server named like a command (add, list, help) opens with kelvantrim ssh <server>.\n"
        "Run `kelvantrim` with no arguments to open the app.";
    return text;
}

int main(int argc, char** argv) {
    // The relay and the askpass client are started by `ssh`; they come first and never touch the
    // start-up log.
    if (const auto code = proxy_tunnel::run_if_requested(argc, argv, proxy_password_lookup))
        return *code;
    if (askpass::client_requested()) return askpass::run_client(argc, argv);
    if (argc > 1) {
        const std::string_view first = argv[1];
        if (first == "-h" || first == "--help" || first == "help") {
            print_stdout(usage_text());
            return kExitOk;
        }
        if (first == "-V" || first == "--version") {
            print_stdout(app_info::kVersionLine);
            return kExitOk;
        }
    }
    return run_desktop();
}

}  // namespace klv::app
