#pragma once
// The judges and the conclusion of the high-memory recipe: available memory and swap, the
// largest process, this boot's out-of-memory kills and the kernel's memory pressure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

// The KiB figure of the /proc/meminfo line "key:"; nothing when no such line reads.
std::optional<std::uint64_t> meminfo_kib(std::string_view text, std::string_view key);
// The avg60 percentage of the /proc/pressure line beginning with `prefix` ("some", "full").
std::optional<double> pressure(std::string_view text, std::string_view prefix);
// "mysqld (pid 812)" from a kernel "Killed process 812 (mysqld) …" line.
std::optional<std::string> oom_victim(std::string_view line);

Finding judge_mem_usage(const JudgeInput& input);
Finding judge_top_mem(const JudgeInput& input);
Finding judge_oom_kills(const JudgeInput& input);
Finding judge_mem_pressure(const JudgeInput& input);

std::vector<Cause> conclude_memory(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
