#pragma once
// Rendering of command templates that hold "{{name}}" placeholders. Until the runbook engine is
// in this build, the snippet form fails closed: a template that holds a snippet placeholder
// ("{{?") is refused, and one without is passed through unchanged, so nothing is ever run with a
// placeholder left in it or rendered by rules that are not the engine's own.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/domain_error/domain_error.hpp"

namespace klv::commands::experience {

inline constexpr std::string_view kNoEngineMessage =
    "snippet placeholders need the runbook engine, which this build does not have yet";

struct Rendering {
    std::string command;
    std::vector<std::string> unresolved;  // names left without a value, in template order
};

// Renders `templ` with `values`, in the snippet form ("{{?name}}", "{{?name:default}}") when
// `snippet_form` is set, else in the runbook form.
std::expected<Rendering, DomainError> substitute_with(
    std::string_view templ, const std::map<std::string, std::string>& values, bool snippet_form);

// The error substitute_with gives for `templ` in the snippet form with no values, or nothing.
std::optional<DomainError> validate_snippet_template(std::string_view templ);

}  // namespace klv::commands::experience
