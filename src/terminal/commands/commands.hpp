#pragma once
// The terminal session commands of the page: `pty_spawn` opens an SSH, Mosh or container-shell
// terminal to a saved server, `pty_write` types into any open terminal (synchronous, so that
// keystrokes keep their order), `pty_resize` follows the widget's size in the page's order,
// `pty_close` ends a terminal and removes what is left of it, `pty_attach` and `pty_ack` move and
// acknowledge its output (output.hpp), `pty_spawn_local` opens a login shell of this computer
// (local_shell.hpp), `pty_broadcast_join` decides whether input may go to several terminals at
// once (broadcast.hpp), and `sessions_list` lists the recent terminal sessions.
//
// A terminal is named by the page's session id: 1 to 128 bytes without control characters, as
// it goes into log lines, history rows and recording headers.
//
// Module klv_terminal_commands (src/terminal/commands/): the terminal session commands
// (`commands::pty`, `commands.hpp`): `pty_spawn` for SSH, Mosh and container shells,
// `pty_spawn_local` for a login shell of this computer (no history row), `pty_write`, `pty_resize`,
// `pty_close`, `pty_attach`, `pty_ack`, `sessions_list`; the paste review (`paste_review.hpp`),
// local shells (`local_shell.hpp`), command notices (`command_notice.hpp`), broadcast input
// (`broadcast.hpp`); `install`, which registers the engine as state with its stop step. The output
// channel (`output.hpp`): each session's `OutputSink` with its 256 KiB backlog kept for a
// take-over, the channel's messages (output, exit with a host-key refusal when ssh refused one,
// replay, moved), and `channel_output`, which feeds the screen entry, the recording and the page,
// so that a recording started in a running terminal begins with what it shows. The consoles
// (`stream.hpp`): `pty_spawn_serial` and `pty_spawn_telnet` on one road (lock, audit,
// `connect_server`, the profile's protocol, the connector, the history row) and
// `serial_ports_list`.

#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/state_registry.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::pty {

inline constexpr std::size_t kMaxSessionIdBytes = 128;
inline constexpr std::string_view kSessionIdMessage =
    "a terminal session id is 1 to 128 characters without control characters";
inline constexpr std::string_view kInputMessage = "terminal input must be base64";
inline constexpr std::string_view kManagedMessage =
    "Your organization manages this server: it opens only as the account it grants you.";
inline constexpr std::string_view kUsernameRequiredMessage = "a username is required";
inline constexpr std::string_view kLocalSessionIdMessage = "local terminal session id is invalid";
inline constexpr std::string_view kUnsupportedShellMessage =
    "unsupported local shell; choose one of: bash, zsh, fish, sh";

// Nothing, or validation on "sessionId".
std::expected<void, DomainError> check_session_id(std::string_view id);

// The remote command that opens a shell in the container: "sh -c " and the script, quoted for
// whatever login shell the server runs. With an engine ("docker" or "podman", as
// docker_inventory::engine_name gives it) only that engine is asked, so a name both engines know
// opens the container the operator was shown.
std::string container_shell_command(std::string_view container,
                                    std::optional<std::string_view> engine = std::nullopt);

void register_commands(dispatch::CommandTable& table);

// Registers the terminal engine as a state and adds its stop step (stage app_state).
void install(dispatch::StateRegistry& states);

// The stop step: every running terminal is stopped, and the history rows of those it stopped end
// "closed" at one time, the moment of the quit (a row left open is one a crash left behind, which
// the next start marks interrupted).
void stop_all(const dispatch::StateRegistry& states);

}  // namespace klv::commands::pty
