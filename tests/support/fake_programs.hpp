#pragma once
// Recording fake programs: a private folder to put first on PATH, where each fake records how it
// was called (its arguments, its environment and what it read on standard input) and then plays
// a scripted answer: an exit code, output on either stream, a delay, or a hang. The folder lies
// on this machine, so a loopback sshd's sessions can use the same fakes (with PATH sent to the
// server, for an account whose login shell keeps it).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace klv::test {

class FakePrograms {
  public:
    struct Script {
        int exit_code = 0;
        std::string out;  // written to standard output
        std::string err;  // written to standard error
        double delay_seconds = 0;
        bool hang = false;       // never ends (until killed)
        bool read_stdin = true;  // false: leave standard input alone (an open pipe would block)
        std::string action;      // shell commands run after the output, before the hang or exit
    };
    struct Call {
        std::vector<std::string> argv;  // without the program's own name
        std::map<std::string, std::string> env;
        std::string input;
    };

    FakePrograms();

    const std::filesystem::path& dir() const { return dir_.path(); }
    // Installs (or replaces) the fake `name` with `script`.
    void add(const std::string& name, const Script& script);
    void add(const std::string& name);
    // The calls of `name` so far, oldest first.
    std::vector<Call> calls(const std::string& name) const;
    // The folder, then this process's PATH.
    std::string path_value() const;

  private:
    TempDir dir_;
};

}  // namespace klv::test
