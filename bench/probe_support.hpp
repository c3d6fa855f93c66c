#pragma once
// What the window benchmarks share: the memory of a process tree, a line read from a probe with
// a deadline, and the number of starts per benchmark.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

extern "C" char** environ;

namespace klv::bench {

// A program started with its standard output on a pipe.
struct Probe {
    pid_t pid = -1;  // -1: it could not be started
    int out = -1;    // the read end, for the caller to close
};

inline Probe start_probe(const std::string& program, const char* flag) {
    Probe probe;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return probe;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::string path = program;
    char* argv[] = {path.data(), const_cast<char*>(flag), nullptr};
    const int rc = posix_spawn(&probe.pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        probe.pid = -1;
        return probe;
    }
    probe.out = fds[0];
    return probe;
}

// One field ("Rss:", "Pss:") of /proc/<pid>/smaps_rollup, in KiB.
inline long rollup_kb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    const std::size_t n = std::strlen(field);
    while (std::getline(in, line)) {
        if (line.compare(0, n, field) == 0) return std::stol(line.substr(n));
    }
    return 0;
}

struct Memory {
    long rss_kb = 0;
    long pss_kb = 0;
};

inline Memory memory_of(pid_t pid) {
    return {rollup_kb(pid, "Rss:"), rollup_kb(pid, "Pss:")};
}

// The program and every process below it (WebKit's web and network processes).
inline Memory tree_memory(pid_t root) {
    Memory total = memory_of(root);
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return total;
    while (dirent* entry = readdir(proc)) {
        pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        if (ppid == root) {
            Memory below = tree_memory(pid);
            total.rss_kb += below.rss_kb;
            total.pss_kb += below.pss_kb;
        }
    }
    closedir(proc);
    return total;
}

// One line from `fd`, without its newline; what came before a silence of `timeout_ms`.
inline std::string read_line(int fd, int timeout_ms = 30000) {
    std::string out;
    char c;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return out;
        if (read(fd, &c, 1) != 1 || c == '\n') return out;
        out += c;
    }
}

// Starts per benchmark: $KLV_BENCH_STARTS, else 5. (An explicit repetition count wins over
// --benchmark_repetitions, so the count is taken from the environment.)
inline int starts() {
    const char* text = std::getenv("KLV_BENCH_STARTS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 5;
}

}  // namespace klv::bench
