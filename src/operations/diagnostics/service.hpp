#pragma once
// The judges and the conclusion of the service-down recipe. Its journal is judged by
// judge_log_errors (container.hpp) and its disk by judge_disk_space (disk.hpp).

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

using UnitProperties = std::map<std::string, std::string, std::less<>>;

// The target when it holds a ".", else the target and ".service".
std::string unit_name(std::string_view target);
// NRestarts of 3 or more, failed, or activating in auto-restart.
bool unit_crashing(const UnitProperties& properties);

Finding judge_unit_state(const JudgeInput& input);
Finding judge_failed_units(const JudgeInput& input);

std::vector<Cause> conclude_service(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
