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
// (`commands::pty`, `commands.hpp`: `pty_spawn` for SSH, Mosh and container shells with its audit
// detail, `pty_spawn_local` for a login shell of this computer (`-l`, in the home folder, else the
// application's working folder; its own id refusal for blank ids; no history row; the screen entry
// of kind `local` names the shell that runs, the recording the shell as the page sent it),
// `pty_write` (synchronous, strict Base64 into an `InputBuffer`), `pty_resize` in the page's `seq`
// order, `pty_close`, `pty_attach`, `pty_ack`, `sessions_list`, and `terminal_paste_review`
// (`paste_review.hpp`, the `PasteRisk` record over `paste_risk::review` with the 1 MiB refusal),
// `local_shell_list` (`local_shell.hpp`: the four known shells, `normalize_local_shell`,
// `default_local_shell` from SHELL, `path_directories`, `installed_local_shells` over the
// directories given, `list_local_shells` over a `ShellEnvironment`, the `LocalShells` record),
// `terminal_command_notify` (`command_notice.hpp`: `notice_text`, controls removed, secrets masked,
// then cut to 200 characters; `notify_command`, false when notices are off or
// `dispatch::desktop_notices` has no sink or it fails); `pty_broadcast_join` (`broadcast.hpp`: the
// advisory check before the page sends input to several SSH terminals: 1 to 32 entries, each
// profile once through `EffectivePolicy::require_server` ("protocols.ssh", "execution.multi_host")
// and `policy::require_grant` with the terminal capability under the database lock, taken after
// `redaction::wait_for_preload`; production read by `environment::is_production`; the
// `BroadcastJoin` record, "confirm" with its "production" names for two or more entries not yet
// confirmed with production servers or "execution.confirm_all", else "joined"; `terminal.broadcast`
// audited on a join or a refusal, never on a "confirm"); `check_session_id`,
// `container_shell_command` (the first engine that knows the container, or only the engine the page
// names: `pty_spawn`'s optional `engine`, which the Containers screen sends from the list it
// shows); `install`: the engine registered as state with its stop step `stop_all` in stage
// `app_state`, which ends the history rows of the sessions it stops at one time, the quit time) and
// the output channel (`output.hpp`): the `OutputSink` of each session in the map `OUTPUTS`
// (`output_sink`, `forget_sink`, `find_sink`, `take_sink`) with the 256 KiB backlog and the end
// kept for a take-over, `channel_message` (binary output, the JSON exit (with "error" beside a null
// exit when a stream's reader failed, and "refused", the DomainError of the scan, when an SSH
// terminal's ssh refused a host key: `pty_spawn` starts ssh at once when the store trusts the
// route's keys and watches its first 16 KiB for "Host key verification failed."), replay and moved
// messages), `channel_output` (each engine event to the screen entry, the recording and the page,
// the screen entry and the recording under the slot's recorder lock, and the slot's `first_frame`
// set to the screen entry's `redraw`, so that a recording started in a running terminal begins, at
// time 0, with what it shows and then holds each later chunk exactly once; a page that cannot take
// a chunk has its channel closed and re-attaches), the history rows (`record_session_opened`,
// `record_pty_session_closed`), `prepare_recording`, `attach`; and the consoles (`stream.hpp`):
// `StreamSession`, `require_profile_protocol`, `start_stream_session` (the recording entry with the
// console kind and server, the sink, the stored password masked unless an outside manager keeps it,
// no screen entry; a failed reservation or start forgets the sink and detaches the recording
// entry), `pty_spawn_serial` and `pty_spawn_telnet` on one road (lock, audit "terminal.open" with
// the kind, `connect_server` with "protocols.serial"/"protocols.telnet" and
// `GrantCapability::terminal`, the profile's protocol, the connector, the hand-over, the history
// row), `serial_ports_list` with its `SerialPortSummary` record (sorted by prefix, number and name,
// duplicates dropped).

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
