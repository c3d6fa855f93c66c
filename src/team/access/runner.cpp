#include "team/access/runner.hpp"

#include <atomic>
#include <memory>

#include "ssh/remote_run.hpp"

namespace klv::team_access {

Result<models::CommandOutput> SshRunner::run(const models::Server& server,
                                             std::string_view script) const {
    // Nobody stops an access run half-way: a server left between two states is worse than a
    // wait; the time limit still ends a run that hangs.
    const auto never = std::make_shared<std::atomic<bool>>(false);
    auto run = ssh_manager::run_script_cancellable(server, script, never, kScriptRunLimit);
    if (!run) return std::unexpected(std::move(run.error()));
    return std::move(*run).output();
}

}  // namespace klv::team_access
