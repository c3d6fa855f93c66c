#pragma once
// What is wrong with a runbook, for the editor: every issue of a parsed runbook (empty name,
// variable rules that contradict their kind, steps without commands, conditions that read later
// steps or secrets, placeholders written where values cannot be quoted, time limits out of
// range), or the one reason its text cannot be read at all, with the reader's line. Beside the
// issues, for every step whether its command and its rollback look destructive.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "models/runbook.hpp"
#include "runbooks/conditions.hpp"

namespace klv::runbooks {

inline constexpr std::size_t kMaxYamlBytes = 262144;
inline constexpr std::uint64_t kMaxStepTimeout = 3600;

struct RunbookIssue {
    std::string path;                   // "name", "variables.x.min", "steps[0].when", a reader path
    std::optional<std::uint32_t> line;  // reader errors only, from 1
    std::string message;

    bool operator==(const RunbookIssue&) const = default;
};

struct StepDanger {
    bool destructive = false;
    bool rollback_destructive = false;

    bool operator==(const StepDanger&) const = default;
};

struct RunbookValidation {
    std::vector<RunbookIssue> issues;
    std::vector<StepDanger> steps;  // empty when the text was refused before or while reading

    bool operator==(const RunbookValidation&) const = default;
};

// The destructive test of rendered commands: the one judgement of every gate
// (`approval::is_destructive`), and the multi-host deny-list once more with every single quote
// removed (a quoted value is still a word to the server).
bool looks_destructive(std::string_view command);

std::vector<RunbookIssue> spec_issues(const models::RunbookSpec& spec);

// What a caller has already worked out for one step, so that spec_issues does not work it out
// again: the step's parsed condition (none when it has no condition) and whether its command and
// its rollback rendered with some values. A template that renders with values renders with none:
// each placeholder is refused for its name or its place before its value is looked at.
struct KnownStep {
    const std::expected<runbook_conditions::Condition, std::string>* condition = nullptr;
    bool command_renders = false;
    bool rollback_renders = false;
};
// spec_issues, with `known` (empty, or one entry per step) standing in for the same work.
std::vector<RunbookIssue> spec_issues(const models::RunbookSpec& spec,
                                      std::span<const KnownStep> known);

// Never fails: the size limit, a stored credential in the text, a reader refusal, or the issues.
RunbookValidation validate_yaml(std::string_view text);

}  // namespace klv::runbooks

template <>
struct klv::records::Schema<klv::runbooks::RunbookIssue> {
    using R = klv::runbooks::RunbookIssue;
    static constexpr std::string_view name = "RunbookIssue";
    static constexpr auto fields =
        std::tuple{field("path", &R::path), field("line", &R::line), field("message", &R::message)};
};

template <>
struct klv::records::Schema<klv::runbooks::StepDanger> {
    using R = klv::runbooks::StepDanger;
    static constexpr std::string_view name = "RunbookStepDanger";
    static constexpr auto fields =
        std::tuple{field("destructive", &R::destructive),
                   field("rollback_destructive", &R::rollback_destructive)};
};

template <>
struct klv::records::Schema<klv::runbooks::RunbookValidation> {
    using R = klv::runbooks::RunbookValidation;
    static constexpr std::string_view name = "RunbookValidation";
    static constexpr auto fields =
        std::tuple{field("issues", &R::issues), field("steps", &R::steps)};
};
