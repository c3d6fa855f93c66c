#pragma once
// Reading a host's current keys over the network for the host-key commands: ssh-keyscan for a
// target reached directly, and for a target behind a proxy (which ssh-keyscan cannot use) an ssh
// that records the negotiated key in a private file and stops before it signs in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "models/ssh_proxy.hpp"

namespace klv::commands::host_identity {

struct ScanTarget {
    std::string host;
    std::uint16_t port = 0;
    std::string user;
    std::optional<models::SshProxy> proxy;
    // The executable ssh starts as the proxy relay; this one when empty (tests name the built
    // application, since a test binary has no relay role).
    std::optional<std::string> relay_exe;
    // A target behind bastions: the ProxyCommand that reaches it through the hops before it, and
    // the name its keys are kept under as reached that way.
    std::optional<std::string> proxy_command;
    std::optional<std::string> reached_name;
};

// A child's output, once it ended.
struct Captured {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs `argv` without a shell as the leader of its own process group, standard input from
// /dev/null, with `env` as its whole environment (this process's when absent); after `limit` the
// whole group is killed and the run fails.
Result<Captured> run_bounded(const std::vector<std::string>& argv, std::chrono::seconds limit,
                             std::optional<std::vector<std::string>> env = std::nullopt);

// Why a TCP connection to `host` on `port` cannot be made within `limit`, in the operator's
// words ("the name x does not resolve", "the connection was refused: nothing listens on port 22",
// "the address does not answer (timed out after 5 s)"), or none when it can.
std::optional<std::string> connect_problem(const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds limit);

// The adoptable "name type key" lines of the target, named by its known_hosts name (or the name
// it is reached under through bastions). The host and user must have passed the target checks.
// No key received is an error, "no host key was received from <name>: <why>", where for a
// target reached directly the why is connect_problem's when there is one.
Result<std::vector<std::string>> scan_host_keys(const ScanTarget& target);

}  // namespace klv::commands::host_identity
