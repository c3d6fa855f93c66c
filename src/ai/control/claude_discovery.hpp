#pragma once
// Finding the Claude Code command-line tool when the application was started outside a login
// shell, with a PATH that lacks the folders where Node version managers install it: the usual
// folders first, then the user's login shell, then the VS Code extension's own executable. The
// lookup never fails; what it cannot read or run only moves it to the next place.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace klv::ai_control::claude_code {

struct SearchPaths {
    std::optional<std::filesystem::path> home;
    std::optional<std::string> path;
    std::vector<std::filesystem::path> nvm_bins;  // newest Node version first

    // HOME, PATH, and the nvm folder of NVM_DIR (when set and not empty) or home/.nvm.
    static SearchPaths from_environment();
};

// The "bin" folders of the Node versions installed under the nvm folder, newest first.
std::vector<std::filesystem::path> nvm_bins(const std::filesystem::path& nvm_folder);
// The places `claude` is looked for first, in order.
std::vector<std::filesystem::path> candidates(const SearchPaths& paths);
// What the login shell answers for `command -v claude`, when that names a regular file; the
// shell gets 30 s on the clock.
std::optional<std::filesystem::path> login_shell_lookup(const std::string& shell,
                                                        clock::Clock& clock);
// The native executable of the newest (by modification time) Claude Code extension for VS Code.
std::optional<std::filesystem::path> vscode_lookup(const std::filesystem::path& home);
// The whole lookup over the given paths and shell.
std::optional<std::filesystem::path> find_claude(const SearchPaths& paths, const std::string& shell,
                                                 clock::Clock& clock);
// The whole lookup over this process's environment (SHELL, else /bin/sh).
std::optional<std::filesystem::path> find_claude(clock::Clock& clock);

inline constexpr std::chrono::seconds kProgramLimit{30};

// What a bounded run of an outside program gave.
struct ProgramRun {
    std::optional<int> exit_code;  // none when a signal ended it
    std::string status;            // "exit status: N" or "signal: N (NAME)"
    std::string out;
    std::string err;
};
struct RunFailure {
    enum Kind { start, timeout, wait } kind;
    std::string text;
};
// Runs argv (no shell) with standard input from /dev/null, both outputs captured, in a process
// group of its own with no other descriptor; killed and reaped when `limit` passes on the clock.
std::expected<ProgramRun, RunFailure> run_program_checked(
    const std::vector<std::string>& argv, clock::Clock& clock,
    clock::Mono::duration limit = kProgramLimit,
    std::optional<std::vector<std::string>> env = std::nullopt);
// As above; none for any failure.
std::optional<ProgramRun> run_program(const std::vector<std::string>& argv, clock::Clock& clock,
                                      clock::Mono::duration limit = kProgramLimit,
                                      std::optional<std::vector<std::string>> env = std::nullopt);

}  // namespace klv::ai_control::claude_code
