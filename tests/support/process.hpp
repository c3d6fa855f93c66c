#pragma once
// Runs a program as a child process with its own environment, captures standard output and
// error, and reports how it ended. Used to test the real executable and helper programs.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace klv::test {

struct ProcessResult {
    int exit_code = -1;   // when it exited
    int term_signal = 0;  // when a signal ended it
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables to set (value) or remove (nullopt) on top of the current environment.
    std::map<std::string, std::optional<std::string>> env;
    bool clear_env = false;  // start from an empty environment instead
    std::string stdin_data;
    int timeout_seconds = 60;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace klv::test
