#pragma once
// Runs a program as a child process with its own environment, captures standard output and
// error, and reports how it ended. Used to test the real executable and helper programs.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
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

// The current environment (or none, with `clear_env`) with `changes` applied, as NAME=value
// strings for exec.
std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes, bool clear_env = false);

// Starts a program in the background in a process group of its own (so that it and its children
// can be signalled together with kill(-pid)); its output goes where the test's goes. The pid, or
// -1 when it could not be started.
int spawn_in_group(const std::vector<std::string>& argv,
                   const std::map<std::string, std::optional<std::string>>& env);

// Polls `condition` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds{30},
                       std::chrono::milliseconds step = std::chrono::milliseconds{50}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

}  // namespace klv::test
