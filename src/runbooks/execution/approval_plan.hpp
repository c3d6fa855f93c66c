#pragma once
// The approval plan: the exact run a second person approves (the runbook and its version, every
// step as the preview shows it, the targets, the values step conditions read, the failure rule,
// interactive or scheduled), written as canonical compact JSON and known by the SHA-256 of those
// bytes. Two devices that build the same run write the same bytes, so every byte is fixed here:
// key order, left-out keys, string escapes. Commands enter the plan masked, so no secret is ever
// part of a plan or its hash.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/record.hpp"
#include "models/runbook.hpp"
#include "models/server.hpp"
#include "runbooks/preview.hpp"

namespace klv::runbook_approval {

struct ApprovalTarget {
    std::string id;
    std::string name;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string environment;
    std::optional<std::vector<std::string>> tags;

    bool operator==(const ApprovalTarget&) const = default;
};

struct ApprovalStep {
    std::string name;
    std::string command;
    bool requires_confirmation = false;
    std::optional<std::string> rollback;
    std::optional<std::uint64_t> timeout_seconds;
    std::optional<std::string> id;
    std::optional<std::string> when;
    bool continue_on_error = false;

    bool operator==(const ApprovalStep&) const = default;
};

struct ApprovalPurpose {
    enum class Kind { interactive, schedule };
    Kind kind = Kind::interactive;
    std::string cron;
    bool allow_unattended_confirmations = false;
    bool allow_production = false;

    // The cron text is kept without the blanks around it.
    static ApprovalPurpose schedule(std::string_view cron, bool allow_unattended_confirmations,
                                    bool allow_production);
    bool operator==(const ApprovalPurpose&) const = default;
};

// The tagged form ({"kind": ...} or ["schedule", cron, flag, flag]).
Result<ApprovalPurpose> read_purpose(const nlohmann::json& value);

struct ApprovalPlan {
    std::uint32_t version = 1;
    std::string runbook_id;
    std::string runbook_name;
    std::optional<std::uint32_t> runbook_version;
    std::optional<models::OnFailure> on_failure;
    std::vector<ApprovalTarget> targets;
    std::vector<ApprovalStep> steps;
    std::map<std::string, std::string> condition_values;
    ApprovalPurpose purpose;
    // The purpose as read, before its own rules are applied; never written (to_bytes writes
    // `purpose`).
    std::optional<nlohmann::json> purpose_read;

    static ApprovalPlan for_purpose(std::string_view runbook_id,
                                    const runbooks::RunbookPreview& preview,
                                    std::span<const models::Server> servers,
                                    const ApprovalPurpose& purpose);
    std::string to_bytes() const;
    // 64 lower-case hexadecimal digits of the SHA-256 of to_bytes().
    std::string hash() const;
    // A target's environment reads as production (in any letter case).
    bool targets_production() const;
};

// A plan from another device: object or nine-value array form, unknown keys skipped, a repeated
// key and trailing bytes refused.
Result<ApprovalPlan> read_plan(std::string_view bytes);

}  // namespace klv::runbook_approval

template <>
struct klv::records::Schema<klv::runbook_approval::ApprovalTarget> {
    using R = klv::runbook_approval::ApprovalTarget;
    static constexpr std::string_view name = "ApprovalTarget";
    static constexpr auto fields = std::tuple{field("id", &R::id, kRequired),
                                              field("name", &R::name, kRequired),
                                              field("host", &R::host, kRequired),
                                              field("port", &R::port, kRequired),
                                              field("username", &R::username, kRequired),
                                              field("environment", &R::environment, kRequired),
                                              field("tags", &R::tags, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::runbook_approval::ApprovalStep> {
    using R = klv::runbook_approval::ApprovalStep;
    static constexpr std::string_view name = "ApprovalStep";
    static constexpr auto fields =
        std::tuple{field("name", &R::name, kRequired),
                   field("command", &R::command, kRequired),
                   field("requires_confirmation", &R::requires_confirmation, kRequired),
                   field("rollback", &R::rollback),
                   field("timeout_seconds", &R::timeout_seconds, kOmitDefault),
                   field("id", &R::id, kOmitDefault),
                   field("when", &R::when, kOmitDefault),
                   field("continue_on_error", &R::continue_on_error, kOmitDefault)};
};

template <>
struct klv::records::Schema<klv::runbook_approval::ApprovalPlan> {
    using R = klv::runbook_approval::ApprovalPlan;
    static constexpr std::string_view name = "ApprovalPlan";
    static constexpr auto fields =
        std::tuple{field("version", &R::version, kRequired),
                   field("runbook_id", &R::runbook_id, kRequired),
                   field("runbook_name", &R::runbook_name, kRequired),
                   field("runbook_version", &R::runbook_version, kOmitDefault),
                   field("on_failure", &R::on_failure),
                   field("targets", &R::targets, kRequired),
                   field("steps", &R::steps, kRequired),
                   field("condition_values", &R::condition_values, kOmitDefault),
                   field("purpose", &R::purpose_read, kNeverWritten)};
};
