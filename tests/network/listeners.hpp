#pragma once
// Listeners of a network-tool test on a free loopback port: one whose connections complete (the
// kernel's accept queue takes them; nothing reads), and a stalled one that never answers: backlog
// 0, never accepting, its one place taken by a connection of its own, so that later SYNs get no
// answer at all, as a filtered port's do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace klv::test {

class Listener {
  public:
    // On 127.0.0.1 (or ::1 with `v6`) at `port`, a free one when 0.
    explicit Listener(bool stalled = false, bool v6 = false, std::uint16_t port = 0) : v6_(v6) {
        fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) throw std::runtime_error("listener: socket");
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_storage s{};
        socklen_t len = 0;
        fill(s, len, port);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), len) != 0 ||
            ::listen(fd_, stalled ? 0 : 128) != 0)
            throw std::runtime_error(std::string("listener: ") + std::strerror(errno));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&s), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&s)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&s)->sin_port);
        if (stalled) stall();
    }
    ~Listener() {
        for (int c : fillers_)
            ::close(c);
        ::close(fd_);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    void fill(sockaddr_storage& s, socklen_t& len, std::uint16_t port) const {
        if (v6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(port);
            len = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(port);
            len = sizeof *a;
        }
    }
    // With a backlog of 0 the queue holds one connection: once this one is established, the
    // queue is full and later SYNs are dropped.
    void stall() {
        const int c =
            ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_storage s{};
        socklen_t len = 0;
        fill(s, len, port_);
        ::connect(c, reinterpret_cast<sockaddr*>(&s), len);
        fillers_.push_back(c);
        pollfd p{c, POLLOUT, 0};
        int error = 0;
        socklen_t error_len = sizeof error;
        if (::poll(&p, 1, 10000) != 1 ||
            ::getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0)
            throw std::runtime_error("listener: the filling connection did not complete");
    }

    bool v6_ = false;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

}  // namespace klv::test
