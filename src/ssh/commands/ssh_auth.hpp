#pragma once
// The sign-in prompt commands of the page and the hooks that connect the prompt broker
// (ssh/prompt_broker.hpp) to the window, the app lock and the audit log.
//
// Module klv_ssh_commands (src/ssh/commands/): the ssh commands above the dispatcher:
// `commands::ssh_auth::install` (the broker's hooks: the page emitter as a function, the lock of
// the registry's AppState, attention, the "ssh.auth_prompt" audit) and
// `ssh_auth_prompts_pending`/`ssh_auth_prompt_answer`/`ssh_auth_prompt_dismiss`
// (`register_commands`); `commands::remote_run` (`run_commands.hpp`); `commands::ssh_key_setup`
// (`key_setup.hpp`); streamed runs (`streamed.hpp`).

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
