#pragma once
// The Connect commands of the settings and the status; each waits on the keyring (the token) or
// the network, so each runs on the waiting lane.

#include "app/dispatch/command_table.hpp"

namespace klv::commands::remote_connect {

void register_commands(dispatch::CommandTable& table);

// The session commands: starting a call, steering and ending a view or a hosted session. The
// steering ones only push onto a queue, so that they run in the order the page sent them.
void register_session_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::remote_connect
