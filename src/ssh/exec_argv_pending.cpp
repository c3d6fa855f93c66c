// Stands in for the run builder until the argument builders land in ssh_args.cpp; this file goes
// when they do (both define exec_argv_with).
#include "ssh/ssh_args.hpp"

namespace klv::ssh_manager {

Result<SshCommand> exec_argv_with(const models::Server&, const Route&, RunMode, std::string_view,
                                  bool) {
    return fail("the SSH command cannot be built");
}

}  // namespace klv::ssh_manager
