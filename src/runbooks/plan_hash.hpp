#pragma once
// What a schedule fixes when it is saved: the hash of the exact plan a preview describes, and the
// steps of that plan that would stop for a person. The hash must read the same for the same plan
// on every machine and in every run, so the text it is taken over is a canonical compact JSON
// form (keys in byte order, fixed escapes) of the preview's steps, its failure rule and the values
// its conditions read. Everything here is pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "runbooks/preview.hpp"

namespace klv::runbook_schedules {

// One step that would stop for a confirmation; `reason` is "destructive", "confirmation" or
// "rollback" (then `command` is the rollback's).
struct GuardedStep {
    std::uint64_t index = 0;
    std::string name;
    std::string command;
    std::string reason;

    bool operator==(const GuardedStep&) const = default;
};

// The canonical text of the preview's plan, as it is hashed.
std::string plan_text(const runbooks::RunbookPreview& preview);
// SHA-256 of that text as 64 lower-case hexadecimal digits.
std::string plan_hash(const runbooks::RunbookPreview& preview);

std::vector<GuardedStep> confirmation_steps(const runbooks::RunbookPreview& preview);
GuardedStep guarded_step(const runbooks::RunbookPreviewStep& step, std::string_view command,
                         std::string_view reason);

}  // namespace klv::runbook_schedules

template <>
struct klv::records::Schema<klv::runbook_schedules::GuardedStep> {
    using R = klv::runbook_schedules::GuardedStep;
    static constexpr std::string_view name = "GuardedStep";
    static constexpr auto fields =
        std::tuple{field("index", &R::index), field("name", &R::name),
                   field("command", &R::command), field("reason", &R::reason)};
};
