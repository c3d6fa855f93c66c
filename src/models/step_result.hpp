#pragma once
// StepResult: the outcome of one runbook step (or rollback) on one server, and the order in
// which a failed run's rollbacks run.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "models/record.hpp"
#include "models/runbook.hpp"

namespace klv::models {

struct StepResult {
    std::string name;
    std::string command;
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = 0;
    std::string status;
    std::optional<std::uint64_t> rollback_of;  // position of the undone step, on rollbacks only

    bool operator==(const StepResult&) const = default;
};

}  // namespace klv::models

namespace klv::runbook_runner {

// Positions of the steps to roll back, most recently completed first: results that are exactly
// "success", are not rollbacks themselves, belong to a step and whose step has a rollback.
std::vector<std::size_t> rollback_order(const std::vector<models::RunbookStep>& steps,
                                        const std::vector<models::StepResult>& results);

}  // namespace klv::runbook_runner

template <>
struct klv::records::Schema<klv::models::StepResult> {
    using R = klv::models::StepResult;
    static constexpr std::string_view name = "StepResult";
    static constexpr auto fields = std::tuple{field("name", &R::name, kRequired),
                                              field("command", &R::command, kRequired),
                                              field("stdout", &R::stdout_text, kRequired),
                                              field("stderr", &R::stderr_text, kRequired),
                                              field("exit_code", &R::exit_code, kRequired),
                                              field("status", &R::status, kRequired),
                                              field("rollback_of", &R::rollback_of, kOmitDefault)};
};
