#pragma once
// A socat PTY pair: two linked pseudo-terminals in raw mode whose slaves are reached through
// links in a private folder, or at two given paths (such as /dev/ttyKLV<pid>a, for callers that
// accept only names under /dev; those links are removed again when socat stops). The test opens one
// end as the serial port and plays the device on the other; stopping socat pulls the cable.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "support/temp_dir.hpp"
#include "terminal/engine/pty.hpp"

extern char** environ;

namespace klv::test {

class SocatPair {
  public:
    SocatPair() : SocatPair(std::filesystem::path(), std::filesystem::path()) {}
    SocatPair(std::filesystem::path near, std::filesystem::path far)
        : near_(std::move(near)), far_(std::move(far)), given_links_(!near_.empty()) {
        if (!given_links_) {
            near_ = dir_ / "near";
            far_ = dir_ / "far";
        }
        int out[2];
        if (::pipe2(out, O_CLOEXEC) < 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        const std::string a = "pty,raw,echo=0,link=" + near_.string();
        const std::string b = "pty,raw,echo=0,link=" + far_.string();
        const char* argv[] = {"socat", "-d", "-d", a.c_str(), b.c_str(), nullptr};
        if (::posix_spawnp(&pid_, "socat", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // socat says "PTY is /dev/pts/N" once per end, then "starting data transfer loop"
        // once both links exist.
        std::string said;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (pid_ > 0 && said.find("starting data transfer loop") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[512];
            const auto n = ::read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            said.append(buffer, static_cast<std::size_t>(n));
        }
        // The pipe stays open: socat's later notices must not meet a closed pipe.
        log_ = out[0];
        ready_ = said.find("starting data transfer loop") != std::string::npos;
    }
    ~SocatPair() {
        stop();
        if (log_ >= 0) ::close(log_);
    }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    bool ready() const { return ready_; }
    // The end the program opens as its serial port, and the device's end.
    const std::filesystem::path& near() const { return near_; }
    const std::filesystem::path& far() const { return far_; }

    // Ends socat and waits for it: both PTYs close.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (given_links_) {
            std::error_code ignored;
            std::filesystem::remove(near_, ignored);
            std::filesystem::remove(far_, ignored);
        }
    }

  private:
    TempDir dir_;
    std::filesystem::path near_;
    std::filesystem::path far_;
    bool given_links_ = false;
    pid_t pid_ = -1;
    int log_ = -1;
    bool ready_ = false;
};

// The device's end of `pair` in raw mode, so that every byte value passes as it is.
inline pty::UniqueFd open_far(const SocatPair& pair) {
    pty::UniqueFd fd(::open(pair.far().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fd;
    termios raw{};
    ::tcgetattr(fd.get(), &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(fd.get(), TCSANOW, &raw);
    return fd;
}

// Exactly `count` bytes from `fd`, or what came within 20 s.
inline std::string read_far(int fd, std::size_t count) {
    using namespace std::chrono_literals;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buffer[4096];
        const auto n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

}  // namespace klv::test
