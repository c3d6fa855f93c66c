#pragma once
// Setting up a run's askpass relay: its private socket, the stored passwords it may give (the
// server's and the route's one password hop's), and the environment on the ssh command that
// makes ssh ask the executable, in its askpass client role, instead of a terminal.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "inventory/external_secrets.hpp"
#include "models/server.hpp"
#include "ssh/askpass_relay.hpp"
#include "ssh/capture.hpp"
#include "ssh/ssh_args.hpp"

namespace klv::ssh_manager {

inline constexpr std::string_view kAskpassVar = "SSH_ASKPASS";
inline constexpr std::string_view kAskpassRequireVar = "SSH_ASKPASS_REQUIRE";
// The first version of ssh that takes SSH_ASKPASS_REQUIRE; an older one asks its askpass
// program only when it has no terminal and DISPLAY is set.
inline constexpr Version kAskpassRequireVersion{8, 4};

// The account ssh names in the password prompts of a connection to `profile` reached through
// `before`: the user, "@", and the HostKeyAlias that a route sets (ssh shows the alias), else the
// host as given.
std::string prompt_asker(const models::Server& profile, const Route& before);

// Starts the run's relay and sets the askpass environment on `command` (never in our own): the
// executable as SSH_ASKPASS, SSH_ASKPASS_REQUIRE=force from 8.4 on, and before it DISPLAY ":0"
// when none is set and a session of its own for the child (no controlling terminal), plus the
// relay's endpoint and token. The stored passwords that the routing may give are read here,
// through `lookup` for the credentials rows; without a lookup each profile's own reference
// ("server::" + id) is read. An unattended run of a password profile with nothing stored fails
// before ssh starts, since nobody could type the password.
Result<auth_prompt::AuthGuard> apply_auth_env_via(
    SshCommand& command, const models::Server& server, const Route& route, bool unattended = false,
    const external_secrets::CredentialRefLookup& lookup = {});

// The same set-up for a local OpenSSH program that serves no server (ssh-keygen enrolling a
// security key): nothing stored can answer, so every prompt goes to the window.
Result<auth_prompt::AuthGuard> apply_local_auth_env(SshCommand& command);

struct PromptedChild {
    PipedChild child;
    auth_prompt::AuthGuard guard;
};

// apply_auth_env_via for the server's own route, then starts the prepared command with its three
// streams piped, leading a process group of its own.
Result<PromptedChild> spawn_with_prompts(SshCommand prepared, const models::Server& server,
                                         bool unattended,
                                         const external_secrets::CredentialRefLookup& lookup = {});

namespace testing {
// The program set as SSH_ASKPASS in place of this process's own executable (a test process
// cannot act as the askpass client); nothing restores it.
void set_askpass_executable(std::optional<std::string> program);
}  // namespace testing

}  // namespace klv::ssh_manager
