#pragma once
// The Connect commands of the settings and the status; each waits on the keyring (the token) or
// the network, so each runs on the waiting lane.
//
// Module klv_connect_commands (src/remote_desktop/connect/commands/):
// `commands::remote_connect::register_session_commands`: `connect_start` (blocking, audited
// "remote_connect.outgoing"), `connect_answer` (blocking: `Inner::answer` with the decline reason
// "declined"), the synchronous `connect_input`, `connect_frame_ack`, `connect_control`,
// `connect_clipboard`, `connect_host_permissions`, `connect_cancel`, `connect_end`, and
// `connect_open_privacy_settings` (always refused here), each behind `require_unlocked`;
// `check_input`, `host_permissions`; `commands::remote_connect::register_commands`:
// `connect_status`, `connect_set_accept_incoming` (refused "connect.host_unsupported" without a
// host runner; the presence update), `connect_set_auto_accept_own`, `connect_lookup` (viewer
// activity first), `connect_set_profile` (the welcome and a status after a save),
// `connect_get_profile`, each `add_blocking` behind `require_unlocked`.

#include "app/dispatch/command_table.hpp"

namespace klv::commands::remote_connect {

void register_commands(dispatch::CommandTable& table);

// The session commands: starting a call, steering and ending a view or a hosted session. The
// steering ones only push onto a queue, so that they run in the order the page sent them.
void register_session_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::remote_connect
