#pragma once
// Python's zoneinfo as the oracle of time-zone answers (zone_oracle.py): the queries go in one
// run, one per line, and the answers come back in their order.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace klv::test {

// The four days of 2025 on which the two zones the tests use change their clocks, as days since
// 1970-01-01 with their zone.
struct TransitionDay {
    const char* zone;
    std::int64_t day;
};
inline constexpr TransitionDay kTransitionDays[] = {
    {"Europe/Berlin", 20177},     // 2025-03-30, 02:00 -> 03:00
    {"Europe/Berlin", 20387},     // 2025-10-26, 03:00 -> 02:00
    {"America/New_York", 20156},  // 2025-03-09, 02:00 -> 03:00
    {"America/New_York", 20394},  // 2025-11-02, 02:00 -> 01:00
};

inline std::vector<std::string> ask_zone_oracle(const std::vector<std::string>& queries) {
    std::string input;
    for (const auto& q : queries)
        input += q + "\n";
    ProcessOptions options;
    options.stdin_data = std::move(input);
    options.timeout_seconds = 120;
    const auto result = run_process({"/usr/bin/python3", KLV_ZONE_ORACLE}, options);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> answers;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);)
        answers.push_back(line);
    EXPECT_EQ(answers.size(), queries.size());
    answers.resize(queries.size());
    return answers;
}

}  // namespace klv::test
