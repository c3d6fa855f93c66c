#pragma once
// The judges and the conclusion of the high-CPU recipe: the load per processor, one second's
// split of processor time, and the busiest process; `top_row` also finds the memory recipe's
// largest process.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

// Percentages of the processor time that passed between two /proc/stat samples.
struct CpuSplit {
    double busy = 0;
    double user = 0;
    double system = 0;
    double iowait = 0;
    double steal = 0;
};

// The two aggregate "cpu " lines of the text; nothing unless there are exactly two, with time
// passing between them.
std::optional<CpuSplit> cpu_split(std::string_view text);

// The first row of a `ps` listing whose first field is a process id and whose field at `column`
// is a number: the heaviest process, as the probes sort by that column.
struct TopRow {
    std::string command;
    std::string pid;
    double value = 0;
    std::vector<std::string> fields;
};
std::optional<TopRow> top_row(std::string_view text, std::size_t column);

namespace catalog {
// A finite floating-point reading in the C locale's general form; nothing otherwise.
std::optional<double> reading(std::string_view word);
}  // namespace catalog

Finding judge_cpu_load(const JudgeInput& input);
Finding judge_cpu_split(const JudgeInput& input);
Finding judge_top_cpu(const JudgeInput& input);

std::vector<Cause> conclude_cpu(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
