#include "team/access/runner.hpp"

#include <atomic>
#include <memory>

#include "ssh/remote_run.hpp"

namespace klv::team_access {

SshRunner SshRunner::unattended(child_cancel::Flag cancel) {
    SshRunner out;
    out.unattended_ = true;
    out.cancel_ = std::move(cancel);
    return out;
}

Result<models::CommandOutput> SshRunner::run(const models::Server& server,
                                             std::string_view script) const {
    if (unattended_) {
        auto run =
            ssh_manager::run_remote_with(server, server.route, ssh_manager::RunMode::script, script,
                                         cancel_, kScriptRunLimit, {.unattended = true});
        if (!run) return std::unexpected(std::move(run.error()));
        return std::move(*run).output();
    }
    // Nobody stops an access run half-way: a server left between two states is worse than a
    // wait; the time limit still ends a run that hangs.
    const auto never = std::make_shared<std::atomic<bool>>(false);
    auto run = ssh_manager::run_script_cancellable(server, script, never, kScriptRunLimit);
    if (!run) return std::unexpected(std::move(run.error()));
    return std::move(*run).output();
}

}  // namespace klv::team_access
