#pragma once
// A server that never answers: a TCP listener on 127.0.0.1 at a free port that accepts every
// connection and sends nothing, as a host whose sshd hangs does. One thread accepts; no thread
// per connection, so that a test can count the threads of its own process. `close_connections`
// closes what it has accepted (its clients then see the end of the connection); everything is
// closed and joined when it goes.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace klv::test {

class SilentServer {
  public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 256) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error("silent server: cannot listen");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { accept_loop(); });
    }
    ~SilentServer() {
        (void)!::write(wake_[1], "x", 1);
        accept_.join();
        close_connections();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Connections accepted so far (closed ones included).
    int accepted() const { return accepted_.load(); }

    void close_connections() {
        std::lock_guard lock(mutex_);
        for (int c : open_)
            ::close(c);
        open_.clear();
    }

  private:
    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard lock(mutex_);
            open_.push_back(c);
            ++accepted_;
        }
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> accepted_{0};
    std::thread accept_;
    std::mutex mutex_;
    std::vector<int> open_;
};

}  // namespace klv::test
