#include "operations/alerts/unattended.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ai/risk.hpp"

namespace klv::alert_runbooks {

std::optional<std::string> unattended_refusal(const UnattendedView& preview) {
    if (!preview.valid)
        return fmt::format("unresolved variables: {}", fmt::join(preview.unresolved, ", "));
    for (const auto& step : preview.steps)
        if (step.requires_confirmation)
            return fmt::format(
                "step \"{}\" asks for confirmation, so the runbook never runs automatically",
                step.name);
    if (preview.auto_safe) return std::nullopt;
    for (const auto& step : preview.preview_steps) {
        const bool rollback_destructive =
            step.rollback && (step.rollback->destructive ||
                              ai_control::approval::is_destructive(step.rollback->command));
        if (step.destructive || ai_control::approval::is_destructive(step.command) ||
            rollback_destructive)
            return fmt::format(
                "step \"{}\" does not pass the read-only check; a runbook marked `auto_safe: "
                "true` may run it automatically",
                step.name);
    }
    return std::nullopt;
}

}  // namespace klv::alert_runbooks
