#pragma once
// The desktop role's window: builds the shell, runs the start-up sequence when the
// event loop is ready, and runs the loop until the application exits.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/channel.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/dispatcher.hpp"
#include "app/dispatch/installer.hpp"
#include "app/dispatch/state_registry.hpp"
#include "app/shell/shell.hpp"
#include "app/shell/single_instance.hpp"

namespace klv::startup {

inline constexpr int kExitShellBuildFailed = 1;
inline constexpr int kExitShellPanicked = 101;
inline constexpr int kExitAutomationRefused = 2;
// A start-up step refused to go on (a database it must not open, ...): reported, then this status.
inline constexpr int kExitSetupFailed = 1;

// "--automation" lets WebKitWebDriver drive the window, for end-to-end tests; builds other than
// the test configuration refuse to start with it.
inline constexpr std::string_view kAutomationSwitch = "--automation";
bool automation_allowed();
bool automation_requested(const std::vector<std::string>& args);
// Under automation only: the folder the serial-port list reads as its sysfs root, so that a
// window test can offer ports this computer does not have.
inline constexpr const char* kAutomationSysfsRootEnv = "KLV_AUTOMATION_SYSFS_ROOT";
// Under --automation: a JSON file {origin, verifying_key_pem, trust_roots_pem} naming the account
// service the window test runs, installed in place of the built-in one.
inline constexpr const char* kAutomationAccountServiceEnv = "KLV_AUTOMATION_ACCOUNT_SERVICE";
// Under --automation: a JSON file {anthropic_origin, trust_roots_pem} naming the language-model
// provider of a window test in place of the Anthropic API.
inline constexpr const char* kAutomationAiProviderEnv = "KLV_AUTOMATION_AI_PROVIDER";

// Fills the command table with every module's commands.
using RegisterCommands = std::function<void(dispatch::CommandTable&)>;

// Runs the desktop application; returns the process's exit code once the event loop has ended
// (0 after the main window closed), 1 when the window shell cannot be built, 101 when building
// it panicked. A second launch forwards its arguments to the running instance and returns 0.
// `installs` are the subsystems' starts that setup runs (Environment::installs).
int run(int argc, char** argv, const RegisterCommands& register_commands,
        std::span<const dispatch::Install> installs = {});

// The page's calls through the lock gate to the dispatcher, answered with the dispatcher's JSON
// text (an unknown name with its not-found text).
shell::CommandHandler command_handler(std::shared_ptr<const dispatch::Dispatcher> dispatcher);
// The shell as the dispatcher's opener of the streaming commands' channels.
std::shared_ptr<dispatch::ChannelOpener> channel_opener(shell::App& app);

// The shell's callbacks, on the event-loop thread.
void on_second_launch(shell::App& app, const shell::single_instance::Launch& launch);
void on_page_load(const std::string& label, shell::PageLoad event);
// The window-event handler: a close request of "main" hides it while the app keeps running in
// the tray (background::desktop::on_main_close_requested); the end of "main" ends the event loop;
// the end of a detached window goes to workspace_windows::on_window_destroyed.
void on_window_event(shell::App& app, dispatch::StateRegistry& states, shell::WindowEvent& event);
// The same with the running application's registry (an empty one outside run()).
void on_window_event(shell::App& app, shell::WindowEvent& event);

}  // namespace klv::startup
