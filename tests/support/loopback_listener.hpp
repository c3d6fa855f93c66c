#pragma once
// The one TCP listener of the tests: a socket on a loopback address (127.0.0.1 unless told
// otherwise, ::1 or another 127.x address too) at a port the kernel chooses, or a given one.
// A test either takes the connections itself (`accept`, with a deadline), hands the listening
// socket to the code under test (`release`), or lets the listener serve them on a thread of its
// own: each one with a handler (in turn on the accepting thread, or each on a thread of its own),
// with one scripted reply, or held open and never answered. `close` (and the destructor) stops
// that thread, ends the connections it still holds and joins everything; it never waits on a
// client, because every connection is shut down before its handler is joined.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"

namespace klv::test {

struct ListenerOptions {
    // An IPv4 or IPv6 literal of this machine ("127.0.0.1", "127.0.0.2", "::1").
    std::string address = "127.0.0.1";
    // 0: a free one chosen by the kernel.
    std::uint16_t port = 0;
    // None: bound but not listening, so that connections are refused until `start_listening`.
    std::optional<int> backlog = 64;
    bool reuse_address = false;
};

class LoopbackListener {
  public:
    // Serves one connection; the listener closes it when the handler returns.
    using Handler = std::function<void(int fd)>;
    enum class Serving { in_turn, each_own_thread };

    explicit LoopbackListener(ListenerOptions options = {}) : address_(std::move(options.address)) {
        v6_ = address_.find(':') != std::string::npos;
        auto [at, length] = socket_address(options.port);
        fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) fail("socket");
        const int one = 1;
        if (options.reuse_address) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (v6_) ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), length) != 0) fail("bind");
        if (options.backlog) start_listening(*options.backlog);
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0) fail("getsockname");
        port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&at)->sin6_port
                          : reinterpret_cast<sockaddr_in*>(&at)->sin_port);
    }
    ~LoopbackListener() { close(); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    // The listening socket (-1 once released or closed).
    int fd() const { return fd_; }
    // Where a client connects to: the address and port, ready for connect().
    std::pair<sockaddr_storage, socklen_t> endpoint() const { return socket_address(port_); }

    void start_listening(int backlog) {
        if (::listen(fd_, backlog) != 0) fail("listen");
    }

    // Hands the listening socket over (to the code under test, to a child): the listener no longer
    // closes it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // The next connection, or none when nothing arrived within `limit`.
    UniqueFd accept(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return UniqueFd();
        return UniqueFd(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

    // Serves every connection from now on with `handler`.
    void serve(Handler handler, Serving how = Serving::in_turn) {
        handler_ = std::move(handler);
        each_own_thread_ = how == Serving::each_own_thread;
        start();
    }
    // Answers every connection with `reply` once the request's head (up to its blank line) is in,
    // or the client stopped sending, then closes it.
    void reply_with(std::string reply) {
        serve([reply = std::move(reply)](int c) {
            read_head(c);
            send_all(c, reply);
        });
    }
    // Accepts every connection and holds it open without reading or sending, until
    // `close_connections` or the end; no thread per connection.
    void hold() { start(); }

    // Connections accepted so far (closed ones included).
    int accepted() const { return accepted_.load(); }

    // Ends the connections open now: their clients see the end of the connection.
    void close_connections() {
        std::lock_guard lock(mutex_);
        for (const int c : open_)
            ::shutdown(c, SHUT_RDWR);
        if (!handler_) {
            for (const int c : open_)
                ::close(c);
            open_.clear();
        }
    }

    // Stops serving, ends every connection, joins every thread and closes the listening socket:
    // afterwards the port refuses. Safe to call twice.
    void close() {
        if (accepting_.joinable()) {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            (void)!::write(wake_[1], "x", 1);
            // A handler running on the accepting thread returns once its connection is shut.
            close_connections();
            accepting_.join();
            for (auto& t : served_)
                t.join();
            served_.clear();
        }
        for (int& w : wake_)
            if (w >= 0) ::close(std::exchange(w, -1));
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    // Helpers for handlers.
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // What the client sent up to and with the blank line that ends a request's head, or until it
    // stopped sending.
    static std::string read_head(int fd) {
        std::string got;
        char buffer[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        return got;
    }
    // Reads until the client closes its side (or the listener ends the connection).
    static void drain(int fd) {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

  private:
    [[noreturn]] void fail(const char* what) {
        const std::string text = std::string("loopback listener on ") + address_ + ": " + what +
                                 ": " + std::strerror(errno);
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        throw std::runtime_error(text);
    }

    std::pair<sockaddr_storage, socklen_t> socket_address(std::uint16_t port) const {
        sockaddr_storage s{};
        if (v6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            if (::inet_pton(AF_INET6, address_.c_str(), &a->sin6_addr) != 1)
                throw std::runtime_error("loopback listener: not an address: " + address_);
            return {s, socklen_t(sizeof *a)};
        }
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        if (::inet_pton(AF_INET, address_.c_str(), &a->sin_addr) != 1)
            throw std::runtime_error("loopback listener: not an address: " + address_);
        return {s, socklen_t(sizeof *a)};
    }

    void start() {
        if (accepting_.joinable()) throw std::logic_error("loopback listener: already serving");
        if (::pipe2(wake_, O_CLOEXEC) != 0) fail("pipe");
        accepting_ = std::thread([this] { accept_loop(); });
    }

    void accept_loop() {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINVAL || errno == EBADF) return;  // not listening: nothing comes
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                if (stopping_) {
                    ::close(c);
                    return;
                }
                open_.push_back(c);
            }
            ++accepted_;
            if (!handler_) continue;
            if (each_own_thread_)
                served_.emplace_back([this, c] { run_handler(c); });
            else
                run_handler(c);
        }
    }

    // The connection is closed under the lock once it is off the open list, so that a shutdown
    // from `close_connections` never reaches a descriptor number used again by then.
    void run_handler(int c) {
        handler_(c);
        std::lock_guard lock(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), c));
        ::close(c);
    }

    std::string address_;
    bool v6_ = false;
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    Handler handler_;
    bool each_own_thread_ = false;
    bool stopping_ = false;  // under mutex_
    std::atomic<int> accepted_{0};
    std::thread accepting_;
    std::vector<std::thread> served_;  // touched by the accepting thread until it is joined
    std::mutex mutex_;
    std::vector<int> open_;
};

}  // namespace klv::test
