#pragma once
// A runbook as it will run for one set of variable values: every step's command as it is shown
// (secret values masked), whether it looks destructive or asks for confirmation, the names still
// missing, what its condition decides before the run, and the same for its rollback. Every run,
// approval plan and review starts from a preview; the unmasked run values travel with it but are
// never written.
//
// Also here: the checks a saved step passes before it runs (the runbook is still the one
// previewed, its condition lets it run, its host variables name the target) and the values that
// step conditions read.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "models/runbook.hpp"
#include "models/server.hpp"
#include "models/step_result.hpp"
#include "runbooks/substitution.hpp"
#include "store/domain_error/domain_error.hpp"
#include "store/sqlite.hpp"

namespace klv::runbooks {

struct RunbookPreviewRollback {
    std::string command;
    bool requires_confirmation = false;
    bool destructive = false;
    std::vector<std::string> unresolved_variables;

    bool operator==(const RunbookPreviewRollback&) const = default;
};

struct RunbookPreviewStep {
    std::uint64_t index = 0;
    std::string name;
    std::string command;
    bool requires_confirmation = false;
    bool destructive = false;
    std::vector<std::string> unresolved_variables;
    std::optional<std::string> success_pattern;
    std::optional<std::string> failure_pattern;
    std::optional<RunbookPreviewRollback> rollback;
    std::optional<std::uint64_t> timeout_seconds;
    std::optional<std::string> id;
    std::optional<std::string> when;
    std::optional<std::string> decision;  // "run", "skip" or "run_time"
    bool continue_on_error = false;

    bool operator==(const RunbookPreviewStep&) const = default;
};

struct RunbookPreview {
    models::RunbookSpec spec;
    std::vector<RunbookPreviewStep> steps;
    std::vector<std::string> unresolved_variables;
    bool valid = false;
    std::optional<std::string> source_revision;
    std::optional<std::uint32_t> source_version;
    // The declared defaults overlaid by the given values, unmasked; never written.
    Values run_values;
};

// What a step's condition decides before the run and the names it reads that have no value.
struct ConditionPreview {
    std::string decision;
    std::vector<std::string> missing;
};

inline constexpr std::string_view kRevisionChanged =
    "runbook changed after preparation; prepare it again before execution";

std::expected<RunbookPreview, DomainError> preview_yaml(std::string_view text,
                                                        const std::optional<Values>& values);
// The preview of a document already read (preview_yaml after its checks and its parse).
std::expected<RunbookPreview, DomainError> preview_spec(models::RunbookSpec spec,
                                                        const std::optional<Values>& values);
std::expected<ConditionPreview, DomainError> preview_condition(std::size_t index,
                                                               std::string_view when,
                                                               const Values& shown);
// A local runbook by id; the caller holds the database lock.
std::expected<RunbookPreview, DomainError> preview_saved(sqlite::Connection& c,
                                                         std::string_view runbook_id,
                                                         const std::optional<Values>& values);
// Every non-empty host variable names the host of one of the targets, byte for byte.
std::expected<void, DomainError> require_target_hosts(const RunbookPreview& preview,
                                                      std::span<const models::Server> targets);
// Under the organisation's confirm-everything rule every step and rollback asks for confirmation.
RunbookPreview with_policy_confirmation(RunbookPreview preview, bool confirm_all);

// The preview is still of the revision the page prepared the run from.
std::expected<void, DomainError> require_revision(const RunbookPreview& preview,
                                                  std::string_view expected_revision);
// Whether the step runs, given the target's tags and the results of every earlier step.
std::expected<bool, DomainError> step_condition_met(const RunbookPreview& preview,
                                                    std::size_t index,
                                                    const std::vector<std::string>& tags,
                                                    std::span<const models::StepResult> earlier);
// The variables step conditions read, each with its shown value (empty when it has none).
std::map<std::string, std::string> condition_values(const RunbookPreview& preview);

}  // namespace klv::runbooks

template <>
struct klv::records::Schema<klv::runbooks::RunbookPreviewRollback> {
    using R = klv::runbooks::RunbookPreviewRollback;
    static constexpr std::string_view name = "RunbookPreviewRollback";
    static constexpr auto fields = std::tuple{
        field("command", &R::command), field("requires_confirmation", &R::requires_confirmation),
        field("destructive", &R::destructive),
        field("unresolved_variables", &R::unresolved_variables)};
};

template <>
struct klv::records::Schema<klv::runbooks::RunbookPreviewStep> {
    using R = klv::runbooks::RunbookPreviewStep;
    static constexpr std::string_view name = "RunbookPreviewStep";
    static constexpr auto fields =
        std::tuple{field("index", &R::index),
                   field("name", &R::name),
                   field("command", &R::command),
                   field("requires_confirmation", &R::requires_confirmation),
                   field("destructive", &R::destructive),
                   field("unresolved_variables", &R::unresolved_variables),
                   field("success_pattern", &R::success_pattern),
                   field("failure_pattern", &R::failure_pattern),
                   field("rollback", &R::rollback),
                   field("timeout_seconds", &R::timeout_seconds, kOmitDefault),
                   field("id", &R::id, kOmitDefault),
                   field("when", &R::when, kOmitDefault),
                   field("decision", &R::decision, kOmitDefault),
                   field("continue_on_error", &R::continue_on_error, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::runbooks::RunbookPreview> {
    using R = klv::runbooks::RunbookPreview;
    static constexpr std::string_view name = "RunbookPreview";
    static constexpr auto fields =
        std::tuple{field("spec", &R::spec),
                   field("steps", &R::steps),
                   field("unresolved_variables", &R::unresolved_variables),
                   field("valid", &R::valid),
                   field("source_revision", &R::source_revision),
                   field("source_version", &R::source_version, kOmitDefault)};
};
