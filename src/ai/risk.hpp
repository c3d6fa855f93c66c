#pragma once
// Whether a shell command sent by an AI agent is risky to run: whether it deletes, overwrites,
// kills, uninstalls, rewrites system files or runs code nobody can see. Purely textual: the
// command line is read, never the server. Like the destructive-command check it joins in
// approval::is_destructive, the classifier is a deny-list by design: a command it does not
// recognise is not proven safe, only not flagged.
//
// Module klv_ai (src/ai/): for now the agent command risk check (`ai_control::risk::agent_risky`,
// `writes_somewhere_lasting`, `in_hidden_path`, `expands_history`, `unknowable`: a command word
// that is no literal, an expansion among the words of a program whose options decide what it
// deletes or that runs its arguments (timeout, watch, setsid and the like), a definition that runs
// later (alias, function, trap, bind -x, hash -p, enable -f, PROMPT_COMMAND and the other variables
// the shell runs or reads), text fed to an interpreter) and `ai_control::approval::is_destructive`,
// the one judgement of every gate that asks for a destructive confirmation (blank: no; unknowable:
// yes; else the multi-host check or the agent check over the command text the shell runs, with the
// here-document bodies of data readers left out; `is_destructive_past_deny_list` for a line the
// multi-host check has cleared); deny-lists, low so that multi-host runs, runbook previews, shared
// snippet runs, health checks and the AI tools can all call them.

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
// True when what the line runs cannot be read from its text: a command word that is not a literal
// (an expansion, a substitution, ANSI-C quoting, a brace or pattern expansion), an expansion among
// the arguments of a program whose options decide what it deletes or that runs the command its
// arguments name, a remembered path (hash -p) or loaded builtin (enable -f), a definition that runs
// later
// (an alias, a function, a trap, a key binding, PROMPT_COMMAND, BASH_ENV, ENV, IFS, LD_PRELOAD, a
// prompt with a substitution), or text fed to an interpreter by a here-document or a here-string.
bool unknowable(std::string_view line);

}  // namespace klv::ai_control::risk

namespace klv::ai_control::approval {

// The one judgement of every gate that asks for a destructive confirmation. False for an empty or
// blank line; otherwise true when the line is unknowable, or when the command text the shell runs
// (continuations joined; the bodies of here-documents fed to programs that only read data left
// out) looks destructive to the multi-host check or is risky for an agent.
bool is_destructive(std::string_view line);
// is_destructive for a line the multi-host check has already found harmless: that check is not
// made again on the text the shell runs when that text is the line itself.
bool is_destructive_past_deny_list(std::string_view line);

}  // namespace klv::ai_control::approval
