#include "runbooks/preview.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/try.hpp"
#include "runbooks/conditions.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/team_shared.hpp"
#include "runbooks/text_memo.hpp"
#include "runbooks/validation.hpp"
#include "runbooks/variables.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::runbooks {
namespace {

DomainError condition_error(std::size_t index, std::string_view message) {
    return DomainError::validation(fmt::format("steps[{}].when", index),
                                   fmt::format("step {} condition: {}", index + 1, message));
}

void add_missing(std::vector<std::string>& list, const std::vector<std::string>& names) {
    for (const auto& name : names)
        if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

using Parsed = std::expected<runbook_conditions::Condition, std::string>;

std::expected<ConditionPreview, DomainError> condition_preview(std::size_t index,
                                                               const Parsed& parsed,
                                                               const Values& shown) {
    if (!parsed) return std::unexpected(condition_error(index, parsed.error()));
    ConditionPreview out;
    for (auto& name : parsed->var_names()) {
        const auto it = shown.find(name);
        if (it == shown.end() || it->second.empty()) out.missing.push_back(std::move(name));
    }
    runbook_conditions::Facts facts;
    facts.variables = &shown;
    auto truth = parsed->root->truth(facts);
    if (!truth) return std::unexpected(condition_error(index, truth.error()));
    out.decision = !*truth ? "run_time" : (**truth ? "run" : "skip");
    return out;
}

// What the preview works out for one step before its checks, and hands to them.
struct StepWork {
    std::shared_ptr<const Parsed> condition;
    std::expected<Rendering, DomainError> command;
    std::optional<std::expected<Rendering, DomainError>> rollback;
};

using Rendered = std::expected<Rendering, DomainError>;

// What a preview works out with one set of shown values (runbooks/text_memo.hpp): a template's
// rendering and a condition's decision depend on their text and the values only. A preview with
// other values starts another set; the one before it is dropped once no preview still reads
// it. A refusal is not kept: its message is redacted with the secrets known when it is made.
struct Renderings {
    Values shown;
    TextMemo<Rendering> rendered{16384, std::size_t{8} << 20};
    TextMemo<ConditionPreview> decided{4096, std::size_t{1} << 20};

    Rendered render(std::string_view templ) {
        if (auto known = rendered.find(templ)) return std::move(*known);
        auto fresh = substitute_with(templ, shown, false);
        if (fresh) rendered.put(templ, *fresh);
        return fresh;
    }

    std::expected<ConditionPreview, DomainError> decide(std::size_t index, std::string_view when,
                                                        const Parsed& parsed) {
        if (auto known = decided.find(when)) return std::move(*known);
        auto fresh = condition_preview(index, parsed, shown);
        if (fresh) decided.put(when, *fresh);
        return fresh;
    }
};

std::shared_ptr<Renderings> renderings_for(const Values& shown) {
    static std::mutex mutex;
    static std::shared_ptr<Renderings> last;
    std::lock_guard lock(mutex);
    if (!last || last->shown != shown) {
        auto fresh = std::make_shared<Renderings>();
        fresh->shown = shown;
        last = std::move(fresh);
    }
    return last;
}

}  // namespace

std::expected<ConditionPreview, DomainError> preview_condition(std::size_t index,
                                                               std::string_view when,
                                                               const Values& shown) {
    return condition_preview(index, runbook_conditions::parse(when), shown);
}

std::expected<RunbookPreview, DomainError> preview_yaml(std::string_view text,
                                                        const std::optional<Values>& values) {
    if (text.size() > kMaxYamlBytes)
        return std::unexpected(
            DomainError::validation("content_yaml", "runbook YAML is limited to 256 KiB"));
    if (redaction::contains_known_secret(text))
        return std::unexpected(
            DomainError::validation("content_yaml", "runbook YAML contains a stored credential"));
    auto parsed = runbook_runner::parse(text);
    if (!parsed)
        return std::unexpected(DomainError::validation("content_yaml", parsed.error().message()));
    return preview_spec(std::move(*parsed), values);
}

std::expected<RunbookPreview, DomainError> preview_spec(models::RunbookSpec spec,
                                                        const std::optional<Values>& values) {
    RunbookPreview preview;
    preview.run_values = spec.variables;
    if (values)
        for (const auto& [name, value] : *values)
            preview.run_values.insert_or_assign(name, value);
    const Values shown = shown_values(spec, preview.run_values);

    // Each condition is parsed and each template rendered once, for the checks and the preview
    // alike; nothing here fails yet, so the checks still answer first.
    const auto renderings = renderings_for(shown);
    std::vector<StepWork> work;
    work.reserve(spec.steps.size());
    std::vector<KnownStep> known(spec.steps.size());
    for (std::size_t i = 0; i < spec.steps.size(); ++i) {
        const auto& step = spec.steps[i];
        StepWork& w = work.emplace_back(nullptr, renderings->render(step.command), std::nullopt);
        if (step.when) w.condition = runbook_conditions::parse_remembered(*step.when);
        if (step.rollback) w.rollback.emplace(renderings->render(*step.rollback));
        known[i] = {w.condition.get(), w.command.has_value(),
                    w.rollback && w.rollback->has_value()};
    }
    if (auto issues = spec_issues(spec, known); !issues.empty())
        return std::unexpected(
            DomainError::validation(issues.front().path, issues.front().message));

    for (const auto& [name, typed] : spec.variable_types) {
        const auto it = preview.run_values.find(name);
        if (it == preview.run_values.end() || it->second.empty()) continue;
        if (auto refused = runbook_variables::check_value(name, typed, it->second))
            return std::unexpected(DomainError::validation("variables", *refused));
    }

    std::set<std::string> unresolved;
    preview.steps.reserve(spec.steps.size());
    for (std::size_t i = 0; i < spec.steps.size(); ++i) {
        const auto& step = spec.steps[i];
        StepWork& w = work[i];
        auto rendered = KLV_TRY(std::move(w.command));
        RunbookPreviewStep out;
        out.index = i;
        out.name = step.name;
        out.command = std::move(rendered.command);
        out.unresolved_variables = std::move(rendered.unresolved);
        if (step.when) {
            auto decided = KLV_TRY(renderings->decide(i, *step.when, *w.condition));
            out.decision = std::move(decided.decision);
            add_missing(out.unresolved_variables, decided.missing);
        }
        unresolved.insert(out.unresolved_variables.begin(), out.unresolved_variables.end());
        out.destructive = looks_destructive(out.command);
        if (step.rollback) {
            auto& undo = *w.rollback;
            if (!undo)
                return std::unexpected(DomainError::validation("rollback", undo.error().message()));
            RunbookPreviewRollback rollback;
            rollback.command = std::move(undo->command);
            rollback.destructive = looks_destructive(rollback.command);
            rollback.requires_confirmation = rollback.destructive;
            rollback.unresolved_variables = std::move(undo->unresolved);
            unresolved.insert(rollback.unresolved_variables.begin(),
                              rollback.unresolved_variables.end());
            out.rollback = std::move(rollback);
        }
        out.requires_confirmation = step.requires_confirmation || out.destructive;
        out.success_pattern = step.success_pattern;
        out.failure_pattern = step.failure_pattern;
        out.timeout_seconds = step.timeout_seconds;
        out.id = step.id;
        out.when = step.when;
        out.continue_on_error = step.continue_on_error;
        preview.steps.push_back(std::move(out));
    }
    preview.unresolved_variables.assign(unresolved.begin(), unresolved.end());
    preview.valid = preview.unresolved_variables.empty();
    preview.spec = with_placeholders_declared(std::move(spec));
    return preview;
}

std::expected<RunbookPreview, DomainError> preview_saved(sqlite::Connection& c,
                                                         std::string_view runbook_id,
                                                         const std::optional<Values>& values) {
    auto runbook = KLV_TRY(team_shared::runbook_to_run(c, runbook_id));
    auto preview = KLV_TRY(preview_yaml(runbook.content_yaml, values));
    preview.source_revision = std::move(runbook.updated_at);
    return preview;
}

std::expected<void, DomainError> require_target_hosts(const RunbookPreview& preview,
                                                      std::span<const models::Server> targets) {
    for (const auto& [name, typed] : preview.spec.variable_types) {
        if (typed.type != models::VariableKind::host) continue;
        const auto it = preview.run_values.find(name);
        if (it == preview.run_values.end() || it->second.empty()) continue;
        const bool named =
            std::any_of(targets.begin(), targets.end(),
                        [&](const models::Server& s) { return s.host == it->second; });
        if (!named)
            return std::unexpected(DomainError::validation(
                "variables",
                fmt::format("{} must be the address of one of this run's targets", name)));
    }
    return {};
}

RunbookPreview with_policy_confirmation(RunbookPreview preview, bool confirm_all) {
    if (!confirm_all) return preview;
    for (auto& step : preview.steps) {
        step.requires_confirmation = true;
        if (step.rollback) step.rollback->requires_confirmation = true;
    }
    return preview;
}

std::expected<void, DomainError> require_revision(const RunbookPreview& preview,
                                                  std::string_view expected_revision) {
    if (!preview.source_revision || *preview.source_revision != expected_revision)
        return std::unexpected(DomainError::validation("runbook_revision", kRevisionChanged));
    return {};
}

std::expected<bool, DomainError> step_condition_met(const RunbookPreview& preview,
                                                    std::size_t index,
                                                    const std::vector<std::string>& tags,
                                                    std::span<const models::StepResult> earlier) {
    const auto& steps = preview.spec.steps;
    if (index >= steps.size() || !steps[index].when) return true;
    std::vector<std::optional<std::string>> ids;
    ids.reserve(index);
    for (std::size_t i = 0; i < index; ++i)
        ids.push_back(steps[i].id);
    runbook_conditions::RunFacts facts{tags, shown_values(preview.spec, preview.run_values)};
    auto runs = runbook_conditions::step_runs(*steps[index].when, ids, earlier, facts);
    if (!runs)
        return std::unexpected(DomainError::validation(
            "when",
            fmt::format("step {} condition could not be decided: {}", index + 1, runs.error())));
    return *runs;
}

std::map<std::string, std::string> condition_values(const RunbookPreview& preview) {
    const Values shown = shown_values(preview.spec, preview.run_values);
    std::map<std::string, std::string> out;
    for (const auto& step : preview.spec.steps) {
        if (!step.when) continue;
        const auto parsed = runbook_conditions::parse_remembered(*step.when);
        if (!*parsed) continue;
        for (auto& name : (*parsed)->var_names()) {
            const auto it = shown.find(name);
            out.try_emplace(std::move(name), it == shown.end() ? std::string() : it->second);
        }
    }
    return out;
}

}  // namespace klv::runbooks
