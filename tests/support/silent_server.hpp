#pragma once
// A server that never answers: a TCP listener on 127.0.0.1 at a free port that accepts every
// connection and sends nothing, as a host whose sshd hangs does. One thread accepts; no thread
// per connection, so that a test can count the threads of its own process. `close_connections`
// closes what it has accepted (its clients then see the end of the connection); everything is
// closed and joined when it goes.

#include <cstdint>

#include "support/loopback_listener.hpp"

namespace klv::test {

class SilentServer {
  public:
    SilentServer() : listener_({.backlog = 256}) { listener_.hold(); }

    std::uint16_t port() const { return listener_.port(); }
    // Connections accepted so far (closed ones included).
    int accepted() const { return listener_.accepted(); }
    void close_connections() { listener_.close_connections(); }

  private:
    LoopbackListener listener_;
};

}  // namespace klv::test
