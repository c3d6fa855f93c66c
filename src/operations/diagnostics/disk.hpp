#pragma once
// The judges and the conclusion of the full-disk recipe, and the size helpers every recipe
// shares (binary multiples: K is 1024). judge_disk_space also judges the service recipe's disk
// probe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

Finding judge_disk_space(const JudgeInput& input);
Finding judge_big_dirs(const JudgeInput& input);
Finding judge_journal_size(const JudgeInput& input);
Finding judge_deleted_open(const JudgeInput& input);
// Docker prints decimal units (kB, MB, GB); they are read with binary multiples, so its 5 GiB
// threshold is a hint to look rather than a measurement.
Finding judge_docker_df(const JudgeInput& input);

// A size such as "1.5k", "512" or "1.2GB" in bytes (binary multiples), or nothing.
std::optional<std::uint64_t> parse_size(std::string_view text);
// "1023B", "1.5K", "2048.0T".
std::string human_bytes(std::uint64_t bytes);

std::vector<Cause> conclude_disk(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
