#pragma once
// The page's commands that run one command on a server and keep the saved command snippets:
// run_remote, command_snippets_list, command_snippet_save, command_snippet_delete and
// snippets_shared_list.

#include "app/dispatch/command_table.hpp"

namespace klv::commands::remote_run {

// How long run_remote lets a command run.
inline constexpr std::chrono::seconds kRunLimit{120};

inline constexpr std::string_view kSnippetGoneMessage = "this snippet no longer exists";

void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::remote_run
