#include "runbooks/plan_hash.hpp"

#include <map>
#include <optional>

#include "vault_crypto/primitives.hpp"

namespace klv::runbook_schedules {
namespace {

// The canonical forms. Their fields are declared in the byte order of their keys, so that the
// record writer (whose escapes are the canonical ones) writes them sorted.
struct CanonicalStep {
    std::string command;
    bool continue_on_error = false;
    std::optional<std::string> failure_pattern;
    std::optional<std::string> id;
    std::string name;
    bool requires_confirmation = false;
    std::optional<std::string> rollback;
    bool rollback_requires_confirmation = false;
    std::optional<std::string> success_pattern;
    std::optional<std::uint64_t> timeout_seconds;
    std::optional<std::string> when;

    bool operator==(const CanonicalStep&) const = default;
};

struct CanonicalPlan {
    std::map<std::string, std::string> condition_values;
    std::optional<models::OnFailure> on_failure;
    std::vector<CanonicalStep> steps;
    std::uint32_t version = 1;

    bool operator==(const CanonicalPlan&) const = default;
};

}  // namespace
}  // namespace klv::runbook_schedules

template <>
struct klv::records::Schema<klv::runbook_schedules::CanonicalStep> {
    using R = klv::runbook_schedules::CanonicalStep;
    static constexpr std::string_view name = "CanonicalStep";
    static constexpr auto fields =
        std::tuple{field("command", &R::command),
                   field("continue_on_error", &R::continue_on_error, kOmitDefault),
                   field("failure_pattern", &R::failure_pattern),
                   field("id", &R::id, kOmitDefault),
                   field("name", &R::name),
                   field("requires_confirmation", &R::requires_confirmation),
                   field("rollback", &R::rollback),
                   field("rollback_requires_confirmation", &R::rollback_requires_confirmation),
                   field("success_pattern", &R::success_pattern),
                   field("timeout_seconds", &R::timeout_seconds, kOmitDefault),
                   field("when", &R::when, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::runbook_schedules::CanonicalPlan> {
    using R = klv::runbook_schedules::CanonicalPlan;
    static constexpr std::string_view name = "CanonicalPlan";
    static constexpr auto fields =
        std::tuple{field("condition_values", &R::condition_values, kOmitDefault),
                   field("on_failure", &R::on_failure), field("steps", &R::steps),
                   field("version", &R::version)};
};

namespace klv::runbook_schedules {

std::string plan_text(const runbooks::RunbookPreview& preview) {
    CanonicalPlan plan;
    plan.condition_values = runbooks::condition_values(preview);
    plan.on_failure = preview.spec.on_failure;
    plan.steps.reserve(preview.steps.size());
    for (const auto& s : preview.steps) {
        CanonicalStep step;
        step.command = s.command;
        step.continue_on_error = s.continue_on_error;
        step.failure_pattern = s.failure_pattern;
        step.id = s.id;
        step.name = s.name;
        step.requires_confirmation = s.requires_confirmation;
        if (s.rollback) {
            step.rollback = s.rollback->command;
            step.rollback_requires_confirmation = s.rollback->requires_confirmation;
        }
        step.success_pattern = s.success_pattern;
        step.timeout_seconds = s.timeout_seconds;
        step.when = s.when;
        plan.steps.push_back(std::move(step));
    }
    return records::write(plan);
}

std::string plan_hash(const runbooks::RunbookPreview& preview) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::string text = plan_text(preview);
    const auto digest = vault_crypto::sha256(vault_crypto::bytes_of(text));
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    return out;
}

GuardedStep guarded_step(const runbooks::RunbookPreviewStep& step, std::string_view command,
                         std::string_view reason) {
    return {step.index, step.name, std::string(command), std::string(reason)};
}

std::vector<GuardedStep> confirmation_steps(const runbooks::RunbookPreview& preview) {
    std::vector<GuardedStep> out;
    const bool rolls_back = preview.spec.on_failure == models::OnFailure::rollback;
    for (const auto& step : preview.steps) {
        if (step.destructive)
            out.push_back(guarded_step(step, step.command, "destructive"));
        else if (step.requires_confirmation)
            out.push_back(guarded_step(step, step.command, "confirmation"));
        if (rolls_back && step.rollback && step.rollback->requires_confirmation)
            out.push_back(guarded_step(step, step.rollback->command, "rollback"));
    }
    return out;
}

}  // namespace klv::runbook_schedules
