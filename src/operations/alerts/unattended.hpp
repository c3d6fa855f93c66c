#pragma once
// Whether a previewed runbook may run with nobody watching: every variable resolved, no step that
// asks for confirmation and, unless the runbook is marked auto_safe, nothing destructive.

#include <optional>
#include <string>
#include <vector>

namespace klv::alert_runbooks {

// What the refusal reads of a runbook preview.
struct UnattendedView {
    struct Step {
        std::string name;
        bool requires_confirmation = false;
    };
    struct Rollback {
        std::string command;  // as shown
        bool destructive = false;
    };
    struct PreviewStep {
        std::string name;
        std::string command;  // as shown
        bool destructive = false;
        std::optional<Rollback> rollback;
    };
    bool valid = true;
    std::vector<std::string> unresolved;
    std::vector<Step> steps;
    bool auto_safe = false;
    std::vector<PreviewStep> preview_steps;
};

// The reason the runbook may not run unattended, or nothing.
std::optional<std::string> unattended_refusal(const UnattendedView& preview);

}  // namespace klv::alert_runbooks
