#pragma once
// The judges and the conclusion of the container restart-loop recipe, with the container state
// read from `inspect` lines. judge_log_errors also judges the service recipe's unit journal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

struct ContainerState {
    std::string name;  // without leading "/"
    std::uint32_t restart_count = 0;
    std::string status;
    std::int32_t exit_code = 0;
    bool oom_killed = false;
    std::string health;  // empty without a health check

    // "web: RestartCount=7 · ExitCode=137 · OOMKilled"
    std::string describe() const;
    // Three restarts or more, or restarting now.
    bool looping() const;

    bool operator==(const ContainerState&) const = default;
};

// The states of the inspect lines, only `wanted`'s when it is not empty.
std::vector<ContainerState> container_states(std::string_view text, std::string_view wanted);
// Restarting first, then the restart count; the last among equals.
std::optional<ContainerState> worst(const std::vector<ContainerState>& states);
// The lines of a log that are entries: journal markers, hints and probe headers left out.
std::vector<std::string_view> log_entries(std::string_view text);

Finding judge_container_list(const JudgeInput& input);
Finding judge_container_restarts(const JudgeInput& input);
Finding judge_log_errors(const JudgeInput& input);

std::vector<Cause> conclude_container(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
