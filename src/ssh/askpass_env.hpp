#pragma once
// Setting up a run's askpass relay: its private socket, the stored passwords it may give (the
// server's and the route's one password hop's), and the environment on the ssh command that
// makes ssh ask the executable, in its askpass client role, instead of a terminal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Whether ssh names the asking account in its keyboard-interactive prompts ("(user@host)
// Password:"); older clients print the server's text alone. The password method's
// "user@host's password:" names it in every version.
bool keyboard_interactive_names_host(const Version& version);

// The password an interactive terminal types into ssh's password prompt, and the accounts whose
// prompts it may be typed into: exactly ["{user}@{name ssh shows}"] for a bastion (its host for
// the first hop, its route name for a later one), so a bastion's password is never typed at the
// target; no targets for the server's own password.
struct InteractivePassword {
    vault_crypto::SecretString password;
    std::optional<std::vector<std::string>> targets;
};

// The server's own stored password when it signs in with one; otherwise that of the first hop
// of its route that does; nothing when neither applies or nothing is stored. An outside
// manager's password is fetched from it. The error is a secret that cannot be read.
Result<std::optional<InteractivePassword>> interactive_password(
    const models::Server& server, const external_secrets::CredentialRefLookup& lookup = {});

namespace testing {
// The program set as SSH_ASKPASS in place of this process's own executable (a test process
// cannot act as the askpass client); nothing restores it.
void set_askpass_executable(std::optional<std::string> program);
}  // namespace testing

}  // namespace klv::ssh_manager
