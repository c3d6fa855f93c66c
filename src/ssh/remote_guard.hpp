#pragma once
// The remote guard of every non-interactive run. Killing the local ssh only closes the channel:
// a remote command that is not writing at that moment would go on running. So the remote command
// is one fixed POSIX sh program that runs the payload and ends the payload's whole process tree
// when its own standard input reaches end of file, which is what the server sees once the client
// is gone. The launcher keeps ssh's standard input open, writing nothing more, until ssh ends.

#include <optional>
#include <string>
#include <string_view>

#include "ssh/ssh_args.hpp"

namespace klv::ssh_manager::remote_guard {

struct Guarded {
    // The remote command line ssh sends to the server's login shell.
    std::string remote_command;
    // Script mode: the script (with its final line feed), then the end-marker line.
    std::optional<std::string> input;
};

// Command mode runs `text` with the login shell ("${SHELL:-/bin/sh}" -c), standard input from
// /dev/null; script mode sends `text` on the standard input, up to a fresh random marker line,
// and runs it with /bin/sh as "/bin/sh -s" would (`$$` its shell, standard input empty).
Guarded wrap(RunMode mode, std::string_view text);

// The guard program itself (for tests that run it under other shells).
std::string_view guard_text();

}  // namespace klv::ssh_manager::remote_guard
