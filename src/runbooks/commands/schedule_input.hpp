#pragma once
// The schedule editor's input as the page sends it, and the checks it passes before anything is
// looked up in the store: targets, variables, the rolling plan and the cron text, each refusal on
// the input's own key, first problem only.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/local_time/local_time.hpp"
#include "models/record.hpp"
#include "operations/rolling.hpp"
#include "runbooks/schedule_rows.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::schedules {

inline constexpr std::size_t kMaxTargets = 50;
inline constexpr std::size_t kMaxVariables = 64;
inline constexpr std::size_t kMaxVariableBytes = 4096;

struct ScheduleInput {
    std::optional<std::string> id;
    std::string runbook_id;
    std::optional<std::string> runbook_version_id;
    std::vector<std::string> server_ids;
    std::string cron;
    std::map<std::string, std::string> variables;
    bool enabled = true;
    bool allow_unattended_confirmations = false;
    bool allow_production = false;
    runbook_schedules::CatchUp catch_up = runbook_schedules::CatchUp::skip;
    std::optional<rolling::Rolling> rolling;

    bool operator==(const ScheduleInput&) const = default;
};

// A check's refusal on one key of the input.
struct InputError {
    std::string field;
    std::string message;

    static InputError make(std::string field, std::string message) {
        return {std::move(field), std::move(message)};
    }
    DomainError to_domain() const { return DomainError::validation(field, message); }
};

// The input checks in their order, then the next run times of the cron text from `now` in the
// zone (its refusal on "cron"). The run times as local texts.
std::expected<std::vector<std::string>, DomainError> check_input(
    const ScheduleInput& input, local_time::Instant now,
    const local_time::Zone& zone = local_time::local_zone());

}  // namespace klv::commands::schedules

template <>
struct klv::records::Schema<klv::commands::schedules::ScheduleInput> {
    using R = klv::commands::schedules::ScheduleInput;
    static constexpr std::string_view name = "ScheduleInput";
    static constexpr auto fields =
        std::tuple{field("id", &R::id),
                   field("runbook_id", &R::runbook_id, kRequired),
                   field("runbook_version_id", &R::runbook_version_id),
                   field("server_ids", &R::server_ids, kRequired),
                   field("cron", &R::cron, kRequired),
                   field("variables", &R::variables),
                   field("enabled", &R::enabled),
                   field("allow_unattended_confirmations", &R::allow_unattended_confirmations),
                   field("allow_production", &R::allow_production),
                   field("catch_up", &R::catch_up),
                   field("rolling", &R::rolling)};
};
