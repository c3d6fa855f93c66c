#include "runbooks/execution/step_runner.hpp"

#include <atomic>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "os/process_group.hpp"
#include "ssh/remote_run.hpp"

namespace klv::runbook_runner {
namespace {

std::atomic<std::int64_t> default_limit_s{kDefaultLimit.count()};

bool holds(std::string_view text, const std::optional<std::string>& pattern) {
    return pattern && !pattern->empty() && text.find(*pattern) != std::string_view::npos;
}

}  // namespace

namespace testing {
void set_default_limit(std::chrono::seconds limit) {
    default_limit_s.store(std::min<std::int64_t>(limit.count(), kDefaultLimit.count()));
}
}  // namespace testing

models::StepResult run_step(const models::Server& server, const models::RunbookStep& step,
                            Delivery delivery) {
    models::StepResult result;
    result.name = step.name;
    result.command = step.command;

    auto cancel = child_cancel::make_flag();
    const auto registration = child_cancel::register_flag(cancel);
    const std::chrono::seconds limit = step.timeout_seconds
                                           ? std::chrono::seconds(*step.timeout_seconds)
                                           : std::chrono::seconds(default_limit_s.load());
    const auto mode = delivery == Delivery::standard_input ? ssh_manager::RunMode::script
                                                           : ssh_manager::RunMode::command;
    auto ran =
        ssh_manager::run_remote_with(server, server.route, mode, step.command, cancel, limit);
    if (!ran) {
        result.stderr_text = fmt::format("execution error: {}", ran.error().display());
        result.exit_code = -1;
        result.status = "failure";
        return result;
    }
    result.exit_code = ran->exit_code;
    if (ran->interrupted) {
        result.status = "failure";
    } else {
        std::string combined;
        combined.reserve(ran->stdout_text.size() + 1 + ran->stderr_text.size());
        combined.append(ran->stdout_text).append("\n").append(ran->stderr_text);
        bool ok = ran->success;
        if (holds(combined, step.failure_pattern)) ok = false;
        if (step.success_pattern && !step.success_pattern->empty())
            ok = holds(combined, step.success_pattern);
        result.status = ok ? "success" : "failure";
    }
    result.stdout_text = std::move(ran->stdout_text);
    result.stderr_text = std::move(ran->stderr_text);
    return result;
}

}  // namespace klv::runbook_runner
