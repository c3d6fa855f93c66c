#pragma once
// What the AI Control benchmarks share: a loopback port nothing listens on, a child program (the
// MCP SDK's node peers) speaking lines on its standard input and output, and AI Control started
// on a free port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ai/control/control.hpp"

namespace klv::bench::ai_bench {

// A loopback port nothing listens on right now.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A child with its standard input and output on pipes, read line by line; ended with SIGTERM
// when it is dropped.
class Child {
  public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            std::vector<char*> args;
            for (const auto& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~Child() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(from_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line, or none once the child closed its output.
    std::optional<std::string> line() {
        for (;;) {
            if (auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string l = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return l;
            }
            char chunk[65536];
            const ssize_t n = ::read(from_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // False when the child stopped reading.
    bool send(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(to_, text.data(), text.size());
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Ends the child's input: a peer that reads until its end then finishes by itself.
    void close_input() {
        if (to_ >= 0) ::close(to_);
        to_ = -1;
    }
    // Waits for the child to end by itself.
    void wait() {
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
};

// Starts `control` listening on a free port (another program may take the one picked first);
// the endpoint's URL, or none when it never listened.
inline std::optional<std::string> listen_on_free_port(ai_control::AiControl& control) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 20 && !control.listening_port(); ++attempt) {
        (void)control.configure(true, free_port());
        for (int i = 0; i < 100 && !control.listening_port(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    if (!control.listening_port()) return std::nullopt;
    return fmt::format("http://127.0.0.1:{}/mcp", *control.listening_port());
}

}  // namespace klv::bench::ai_bench
