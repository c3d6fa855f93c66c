#pragma once
// The argument lists of every ssh the application starts. Each connection gets one shared set of
// strict options (the application's own known_hosts store, no host-key updates, time-outs,
// keep-alive), the server's options, its bastion route or proxy, and its sign-in options. ssh
// keeps the first value it is given for an option, so the lists here never carry the options
// that callers add after them (BatchMode, ControlMaster/ControlPath, ExitOnForwardFailure,
// LogLevel, HostKeyAlias without a route).
//
// The builders start no process; the two probes of the local OpenSSH run once and are cached.
//
// Module klv_ssh (src/ssh/): the process-wide sign-in prompt broker (`prompt_broker.hpp`); the
// askpass wire format, client role (`askpass.hpp`, `askpass_client.hpp`), the askpass set-up of a
// run (`askpass_env.hpp`), the stored-password routing (`password_prompt.hpp`) and the relay of one
// run (`askpass_relay.hpp`); the OpenSSH probes (`openssh_probe.hpp`); the ssh argument builders
// and the bastion chain (`ssh_args.hpp`, `args_detail.hpp`, `route_proxy.hpp`); bounded capture and
// the child driver (`capture.hpp`); the remote guard (`remote_guard.hpp`: a script never runs
// without its marker, and a stop ends the payload's group and every descendant it finds, `setsid`
// ones included); the supervised launcher (`remote_run.hpp`); remote search (`remote_search.hpp`),
// the editor's text stamp (`remote_text.hpp`) and streamed runs (`remote_stream.hpp`).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "models/server.hpp"

namespace klv::ssh_manager {

using Route = std::vector<models::RouteHop>;
using Version = std::pair<std::uint32_t, std::uint32_t>;

// The key-exchange names the local client lists for "ssh -Q kex"; empty when ssh cannot be run.
// Computed once per process.
const std::vector<std::string>& supported_kex_algorithms();
// The (major, minor) of the local client, or nothing when it was not found. Cached.
std::optional<Version> openssh_client_version();

// Whether a prompt of a background run can reach the window (the prompt broker is installed).
bool interactive_prompts_available();
void set_interactive_prompts_available(bool available);

namespace testing {
// Replace the probes' answers (nothing: probe again). A reference returned by
// supported_kex_algorithms() before the call is no longer valid after it.
void set_kex_algorithms(std::optional<std::vector<std::string>> names);
void set_openssh_version(std::optional<std::optional<Version>> version);
// The program written into proxy ProxyCommand texts in place of the running executable (a test
// process cannot act as the proxy relay); nothing restores it.
void set_relay_executable(std::optional<std::string> program);
}  // namespace testing

// A path as the value of an ssh option that expands "%" tokens and "${VAR}" (IdentityFile,
// CertificateFile, IdentityAgent, UserKnownHostsFile, ControlPath): platform::ssh_option_path
// with every "%" doubled. A path holding "${" is refused with "the {label} path must not contain
// "${"", since ssh would read it as an environment variable and there is no escape for it.
Result<std::string> escaped_option_path(std::string_view label, const std::filesystem::path& path);

// A program and its arguments, and for a script run what goes first on its standard input.
struct SshCommand {
    std::string program;
    std::vector<std::string> args;
    std::optional<std::string> input;
    // The child's complete environment ("NAME=value") when it must differ from ours, and whether
    // it starts without a controlling terminal (a session of its own); set by the askpass setup.
    std::optional<std::vector<std::string>> env;
    bool new_session = false;

    bool operator==(const SshCommand&) const = default;
};

enum class RunMode { command, script };

// The common "-o" options of every connection to the profile, first in every list: strict host
// keys against the application's store, the route's HostKeyAlias, ConnectTimeout, keep-alive,
// legacy algorithms, compression, SetEnv, then the route's or the proxy's ProxyCommand. With
// `interactive`, the bastion hops may prompt on the terminal.
Result<std::vector<std::string>> base_opts_for(const models::Server& server, const Route& route,
                                               bool interactive = false);
// The key options of a profile that signs in with a key (nothing for a password login).
Status push_key_args(const models::Server& server, std::vector<std::string>& args);
// "-p" port, then the password preference or the key options.
Status push_login_args(const models::Server& server, std::vector<std::string>& args);
// The terminal's ssh: base options, "-tt", SendEnv=COLORTERM, forwarding, login, destination.
Result<SshCommand> interactive_argv_via(const models::Server& server, const Route& route);
// "BatchMode=no" when the run may answer prompts through the prompt relay, else "BatchMode=yes".
std::string batch_mode_for(std::string_view auth_type, bool unattended = false);
std::string batch_mode_for(const models::Server& server, bool unattended = false);
// "ssh" with `args`, with NumberOfPasswordPrompts=1 first when the server or a hop signs in with
// a password.
Result<SshCommand> password_argv_for(const models::Server& server, const Route& route,
                                     std::vector<std::string> args, bool unattended = false);
// password_argv_for for another program that takes "-o" options (scp).
Result<SshCommand> wrap_for(const models::Server& server, const Route& route, std::string program,
                            std::vector<std::string> args, bool unattended);
// The ssh of every non-interactive run: base options, batch option, "-T", "-p" port, login
// options, destination, and the remote command carried by the remote guard (in script mode the
// script and the guard's end marker are the command's input).
Result<SshCommand> exec_argv_with(const models::Server& server, const Route& route, RunMode mode,
                                  std::string_view text, bool unattended);

// user@host:path for scp (a host with ":" in brackets); refuses a path the remote shell would
// read as more than one word.
std::expected<std::string, std::string> scp_remote_operand(const models::Server& server,
                                                           std::string_view path);
// The path with "./" in front unless it begins with "/", so that scp never reads it as remote.
std::string scp_local_operand(const std::filesystem::path& path);

}  // namespace klv::ssh_manager
