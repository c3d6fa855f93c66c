#pragma once
// Listeners of a network-tool test on a free loopback port: one whose connections complete (the
// kernel's accept queue takes them; nothing reads), and a stalled one that never answers: backlog
// 0, never accepting, its one place taken by a connection of its own, so that later SYNs get no
// answer at all, as a filtered port's do.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "support/loopback_listener.hpp"

namespace klv::test {

class Listener {
  public:
    // On 127.0.0.1 (or ::1 with `v6`) at `port`, a free one when 0.
    explicit Listener(bool stalled = false, bool v6 = false, std::uint16_t port = 0)
        : listener_({.address = v6 ? "::1" : "127.0.0.1",
                     .port = port,
                     .backlog = stalled ? 0 : 128,
                     .reuse_address = true}) {
        if (stalled) stall();
    }
    ~Listener() {
        for (int c : fillers_)
            ::close(c);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::uint16_t port() const { return listener_.port(); }

  private:
    // With a backlog of 0 the queue holds one connection: once this one is established, the
    // queue is full and later SYNs are dropped.
    void stall() {
        const auto [at, length] = listener_.endpoint();
        const int c = ::socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        ::connect(c, reinterpret_cast<const sockaddr*>(&at), length);
        fillers_.push_back(c);
        pollfd p{c, POLLOUT, 0};
        int error = 0;
        socklen_t error_len = sizeof error;
        if (::poll(&p, 1, 10000) != 1 ||
            ::getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0)
            throw std::runtime_error("listener: the filling connection did not complete");
    }

    LoopbackListener listener_;
    std::vector<int> fillers_;
};

}  // namespace klv::test
