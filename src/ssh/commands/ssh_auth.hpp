#pragma once
// The sign-in prompt commands of the page and the hooks that connect the prompt broker
// (ssh/prompt_broker.hpp) to the window, the app lock and the audit log.
//
// Module klv_ssh_commands (src/ssh/commands/): the ssh commands above the dispatcher:
// `commands::ssh_auth::install` (the broker's hooks: the page emitter as a function, the lock of
// the registry's AppState, attention, the "ssh.auth_prompt" audit) and
// `ssh_auth_prompts_pending`/`ssh_auth_prompt_answer`/`ssh_auth_prompt_dismiss`
// (`register_commands`); `commands::remote_run` (`run_commands.hpp`: `run_remote`,
// `command_snippets_list`, `command_snippet_save`, `command_snippet_delete`,
// `snippets_shared_list`, empty until team vaults exist); `commands::ssh_key_setup`
// (`key_setup.hpp`: `ssh_key_install` with the public key file check and the authorized_keys
// script, `ssh_key_generate_security_key` with ssh-keygen under the askpass relay, writing only a
// new file directly in ~/.ssh or the keys folder); streamed runs (`streamed.hpp`:
// `commands::remote::validate_run_id`, the log-streaming core `stream_log` that sends the run's
// `SnippetEvent`s (output pieces, then the finished summary, as `event_json`) on the page's
// channel, 8 MiB per stream and one hour, `logs_command_line`, and `snippet_run` (refused without
// `production_confirmed` on a production server and without `destructive_confirmed` for a command
// `approval::is_destructive` judges destructive)/`snippet_cancel`/`logs_stream` in
// `register_streamed_commands`).

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/dispatch/command_table.hpp"
#include "app/dispatch/state_registry.hpp"

namespace klv::commands::ssh_auth {

using Emitter = std::function<void(std::string_view event, const nlohmann::ordered_json& payload)>;

// Installs the broker's hooks, replacing earlier ones: `emit` sends events to the page, the lock
// query reads the AppState of `registry` (locked while none is registered), `attention` draws
// the user to the main window, and answered, declined and expired prompts are audited as
// "ssh.auth_prompt". `registry` must outlive the hooks.
void install(Emitter emit, const dispatch::StateRegistry& registry,
             std::function<void()> attention);

// ssh_auth_prompts_pending, ssh_auth_prompt_answer, ssh_auth_prompt_dismiss.
void register_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::ssh_auth
