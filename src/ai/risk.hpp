#pragma once
// Whether a shell command sent by an AI agent is risky to run: whether it deletes, overwrites,
// kills, uninstalls, rewrites system files or runs code nobody can see. Purely textual: the
// command line is read, never the server. Like the destructive-command check it joins in
// approval::is_destructive, the classifier is a deny-list by design: a command it does not
// recognise is not proven safe, only not flagged.

#include <string_view>

namespace klv::ai_control::risk {

// True when the line is risky for an agent to run.
bool agent_risky(std::string_view line);
// Whether writing to `target` leaves something behind: false for /dev/null, /dev/stdout,
// /dev/stderr, /dev/tty and below /tmp/, /var/tmp/, /dev/fd/, /proc/self/fd/; true for other
// absolute and "~" paths; a relative path only when it lies in a hidden folder or file.
bool writes_somewhere_lasting(std::string_view target);
// True when a "/"-separated component of the path starts with "." and is neither "." nor "..".
bool in_hidden_path(std::string_view path);
// True when the shell's history expansion would change what the typed line runs ("!!", "!$",
// "!-2", a leading "^", or a first word "r" or "fc").
bool expands_history(std::string_view line);

}  // namespace klv::ai_control::risk

namespace klv::ai_control::approval {

// False for an empty or blank line; otherwise true when the line looks destructive to the
// multi-host check or is risky for an agent.
bool is_destructive(std::string_view line);

}  // namespace klv::ai_control::approval
