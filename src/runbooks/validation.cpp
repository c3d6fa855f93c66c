#include "runbooks/validation.hpp"

#include <algorithm>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ai/risk.hpp"
#include "base/utf8.hpp"
#include "operations/destructive.hpp"
#include "runbooks/conditions.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/substitution.hpp"
#include "runbooks/text_memo.hpp"
#include "runbooks/variables.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::runbooks {
namespace {

using models::VariableKind;
using models::VariableSpec;

bool blank(std::string_view text) {
    return utf8::is_valid(text) ? utf8::is_blank(text) : false;
}

class Issues {
  public:
    void add(std::string path, std::string message) {
        list_.push_back({std::move(path), std::nullopt, std::move(message)});
    }
    void variable(std::string_view name, std::string_view key, std::string message) {
        add(fmt::format("variables.{}.{}", name, key), std::move(message));
    }
    void step(std::size_t index, std::string_view key, std::string message) {
        add(fmt::format("steps[{}].{}", index, key), std::move(message));
    }
    std::vector<RunbookIssue> take() { return std::move(list_); }

  private:
    std::vector<RunbookIssue> list_;
};

std::string_view kind_word(VariableKind kind) {
    switch (kind) {
        case VariableKind::string:
            return "string";
        case VariableKind::integer:
            return "integer";
        case VariableKind::enum_:
            return "enum";
        case VariableKind::boolean:
            return "boolean";
        case VariableKind::host:
            return "host";
        case VariableKind::secret:
            return "secret";
    }
    return {};
}

bool bad_options(const std::vector<std::string>& options) {
    std::set<std::string_view> seen;
    for (const auto& o : options)
        if (o.empty() || runbook_variables::has_control(o) || !seen.insert(o).second) return true;
    return false;
}

void variable_issues(Issues& out, const std::string& name, const VariableSpec& v) {
    auto misplaced = [&](bool present, std::string_view key, VariableKind allowed) {
        if (present && v.type != allowed)
            out.variable(name, key,
                         fmt::format("variable {}: {} applies to {} variables only", name, key,
                                     kind_word(allowed)));
    };
    misplaced(v.pattern.has_value(), "pattern", VariableKind::string);
    misplaced(v.max_length.has_value(), "max_length", VariableKind::string);
    misplaced(v.min.has_value(), "min", VariableKind::integer);
    misplaced(v.max.has_value(), "max", VariableKind::integer);
    misplaced(v.options.has_value(), "options", VariableKind::enum_);
    if (v.pattern)
        if (auto compiled = runbook_variables::compile_pattern(*v.pattern); !compiled)
            out.variable(name, "pattern",
                         fmt::format("variable {}: invalid pattern: {}", name, compiled.error()));
    if (v.max_length && *v.max_length == 0)
        out.variable(name, "max_length",
                     fmt::format("variable {}: max_length must be at least 1", name));
    if (v.min && v.max && *v.max < *v.min)
        out.variable(name, "min", fmt::format("variable {}: min is greater than max", name));
    if (v.type == VariableKind::enum_) {
        if (!v.options || v.options->empty())
            out.variable(
                name, "options",
                fmt::format("variable {}: an enum variable needs at least one option", name));
        else if (bad_options(*v.options))
            out.variable(name, "options",
                         fmt::format("variable {}: options must be different, not empty and on one "
                                     "line",
                                     name));
    }
    if (v.default_) {
        if (v.type == VariableKind::host)
            out.variable(name, "default",
                         fmt::format("variable {}: a host variable takes one of the run's targets "
                                     "and has no default",
                                     name));
        else if (!v.default_->empty())
            if (auto refused = runbook_variables::check_value(name, v, *v.default_))
                out.variable(name, "default", fmt::format("default of {}", *refused));
    }
}

// The index of the first step that has each id.
using FirstSteps = std::unordered_map<std::string_view, std::size_t>;

FirstSteps first_steps(const models::RunbookSpec& spec) {
    FirstSteps first;
    first.reserve(spec.steps.size());
    for (std::size_t i = 0; i < spec.steps.size(); ++i)
        if (spec.steps[i].id) first.try_emplace(*spec.steps[i].id, i);
    return first;
}

using Parsed = std::expected<runbook_conditions::Condition, std::string>;

void condition_issues(Issues& out, const models::RunbookSpec& spec, std::size_t i,
                      const FirstSteps& first_ids, const Parsed* known) {
    const auto& when = *spec.steps[i].when;
    const std::size_t n = i + 1;
    auto say = [&](const std::string& message) {
        out.step(i, "when", fmt::format("step {} condition: {}", n, message));
    };
    std::shared_ptr<const Parsed> parsed;
    if (!known) known = (parsed = runbook_conditions::parse_remembered(when)).get();
    const Parsed& condition = *known;
    if (!condition) {
        say(condition.error());
        return;
    }
    for (const auto& id : condition->step_ids()) {
        const auto first = first_ids.find(id);
        if (first == first_ids.end())
            say(fmt::format("no step has id {}", id));
        else if (first->second >= i)
            say(
                fmt::format("steps.{} runs at or after this step; a condition reads earlier steps "
                            "only",
                            id));
    }
    for (const auto& name : condition->var_names()) {
        const auto typed = spec.variable_types.find(name);
        if (typed != spec.variable_types.end() && typed->second.type == VariableKind::secret)
            say(fmt::format("vars.{} is a secret, which a condition cannot read", name));
        else if (!spec.variables.contains(name))
            say(fmt::format("vars.{} is not declared under variables:", name));
    }
}

void step_issues(Issues& out, const models::RunbookSpec& spec, std::size_t i,
                 const FirstSteps& first_ids, const KnownStep& known) {
    const auto& step = spec.steps[i];
    const std::size_t n = i + 1;
    if (step.id) {
        if (!runbook_conditions::valid_step_id(*step.id))
            out.step(i, "id",
                     fmt::format("step {} id must start with a letter or _ and use only letters, "
                                 "digits and _",
                                 n));
        else if (first_ids.at(*step.id) < i)
            out.step(i, "id",
                     fmt::format("step {} id {} is already used by an earlier step", n, *step.id));
    }
    if (step.when) condition_issues(out, spec, i, first_ids, known.condition);
    if (blank(step.name)) out.step(i, "name", fmt::format("step {} requires a name", n));
    if (blank(step.command)) {
        out.step(i, "command", fmt::format("step {} requires a command", n));
    } else if (!known.command_renders) {
        if (auto rendered = substitute_with(step.command, {}, false); !rendered)
            out.step(i, "command", rendered.error().message());
    }
    if (step.rollback) {
        if (blank(*step.rollback))
            out.step(
                i, "rollback",
                fmt::format("step {} has an empty rollback; remove it or give it a command", n));
        else if (!known.rollback_renders)
            if (auto rendered = substitute_with(*step.rollback, {}, false); !rendered)
                out.step(i, "rollback", rendered.error().message());
    }
    if (step.timeout_seconds &&
        (*step.timeout_seconds < 1 || *step.timeout_seconds > kMaxStepTimeout))
        out.step(
            i, "timeout_seconds",
            fmt::format("step {} timeout must be between 1 and {} seconds", n, kMaxStepTimeout));
}

bool path_like(std::string_view text) {
    if (text.empty()) return false;
    const char first = text.front();
    if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || first == '_'))
        return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '.' || c == '[' || c == ']';
    });
}

RunbookIssue reader_issue(const runbook_runner::ReadError& error) {
    RunbookIssue issue{{}, error.line, error.message};
    if (const auto colon = error.message.find(": "); colon != std::string::npos) {
        const std::string_view before = std::string_view(error.message).substr(0, colon);
        if (path_like(before)) {
            issue.path = std::string(before);
            issue.message = error.message.substr(colon + 2);
        }
    }
    issue.message = redaction::redact(issue.message);
    return issue;
}

// Whether the template renders with the values, and whether what it renders looks destructive.
std::pair<bool, bool> rendered_destructive(std::string_view templ, const Values& shown) {
    auto rendered = substitute_with(templ, shown, false);
    return {rendered.has_value(), rendered && looks_destructive(rendered->command)};
}

}  // namespace

bool looks_destructive(std::string_view command) {
    // Every step's command and rollback is judged on each preview, and a save previews the whole
    // runbook again for one changed line; most of its commands were judged, byte for byte, by the
    // last preview (or by an earlier step: runbooks repeat their commands).
    static TextMemo<bool> judged(16384, std::size_t{8} << 20);
    return judged.get(command, [](std::string_view c) {
        // The deny-list first: it is the cheaper of the two and settles most destructive
        // commands. It removes every quote itself, so the command with its single quotes removed
        // is read the same as the command.
        return multi_host::looks_destructive(c) ||
               ai_control::approval::is_destructive_past_deny_list(c);
    });
}

std::vector<RunbookIssue> spec_issues(const models::RunbookSpec& spec) {
    return spec_issues(spec, {});
}

std::vector<RunbookIssue> spec_issues(const models::RunbookSpec& spec,
                                      std::span<const KnownStep> known) {
    Issues out;
    if (blank(spec.name)) out.add("name", "runbook name is required");
    for (const auto& [name, typed] : spec.variable_types)
        variable_issues(out, name, typed);
    if (spec.steps.empty()) out.add("steps", "runbook must contain at least one step");
    const FirstSteps first_ids = first_steps(spec);
    for (std::size_t i = 0; i < spec.steps.size(); ++i)
        step_issues(out, spec, i, first_ids, i < known.size() ? known[i] : KnownStep{});
    return out.take();
}

RunbookValidation validate_yaml(std::string_view text) {
    RunbookValidation result;
    if (text.size() > kMaxYamlBytes) {
        result.issues.push_back({{}, std::nullopt, "runbook YAML is limited to 256 KiB"});
        return result;
    }
    if (redaction::contains_known_secret(text)) {
        result.issues.push_back({{}, std::nullopt, "runbook YAML contains a stored credential"});
        return result;
    }
    auto spec = runbook_runner::parse_spec(text);
    if (!spec) {
        result.issues.push_back(reader_issue(spec.error()));
        return result;
    }
    const Values shown = shown_values(*spec, spec->variables);
    result.steps.reserve(spec->steps.size());
    std::vector<KnownStep> known(spec->steps.size());
    for (std::size_t i = 0; i < spec->steps.size(); ++i) {
        const auto& step = spec->steps[i];
        const auto [renders, destructive] = rendered_destructive(step.command, shown);
        known[i].command_renders = renders;
        StepDanger danger{destructive, false};
        if (step.rollback) {
            const auto [rollback_renders, rollback_destructive] =
                rendered_destructive(*step.rollback, shown);
            known[i].rollback_renders = rollback_renders;
            danger.rollback_destructive = rollback_destructive;
        }
        result.steps.push_back(danger);
    }
    result.issues = spec_issues(*spec, known);
    return result;
}

}  // namespace klv::runbooks
