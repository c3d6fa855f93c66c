#include "support/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace klv::test {

namespace {

// The first line written to `fd` within `ms`, without its line feed.
std::string read_line(int fd, int ms) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n <= 0) return {};
        if (c == '\n') return line;
        line.push_back(c);
    }
}

}  // namespace

Xvfb::Xvfb(const std::string& screen, std::vector<std::string> options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The writing end is inherited as descriptor 3 by the server alone.
    // -noreset: the server would otherwise start afresh (dropping the root's colour, refusing
    // connections for a moment) each time its last client leaves.
    std::vector<std::string> argv = {"Xvfb", "-displayfd", "3", "-noreset", "-screen", "0", screen};
    for (auto& o : options)
        argv.push_back(std::move(o));
    if (std::find(argv.begin(), argv.end(), "-listen") == argv.end()) {
        argv.push_back("-nolisten");
        argv.push_back("tcp");
    }
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("Xvfb could not be started");
    }
    const std::string number = read_line(fds[0], 20000);
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not report a display number");
    }
    number_ = std::stoi(number);
    name_ = ":" + number;
    env_.set("DISPLAY", name_)
        .set("WAYLAND_DISPLAY", std::nullopt)
        .set("XDG_SESSION_TYPE", std::nullopt);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

}  // namespace klv::test
