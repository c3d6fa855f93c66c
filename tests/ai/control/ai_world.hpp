#pragma once
// What the AI Control tests share: free loopback ports, ports held by a real socat, a raw HTTP
// client that speaks to the endpoint byte for byte, and an AiControl over a private data folder,
// the in-memory keyring, a manual clock and a sink for its events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ai/control/control.hpp"
#include "app/dispatch/runtime.hpp"
#include "base/clock.hpp"
#include "store/keyring/memory_backend.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace klv::test::ai {

inline int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port nothing listens on right now.
inline std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool answers(std::uint16_t port) {
    const int fd = connect_to(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// A real socat listening on 127.0.0.1:port, so that our bind finds the address in use.
class HeldPort {
  public:
    explicit HeldPort(std::uint16_t port) : port_(port) {
        pid_ =
            spawn_in_group({"/usr/bin/socat",
                            "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                            "SYSTEM:true"},
                           {});
        EXPECT_GT(pid_, 0);
        EXPECT_TRUE(eventually([&] { return answers(port_); })) << "socat on " << port_;
    }
    ~HeldPort() { release(); }
    // `until_free`: socat may leave its forked children a moment, so wait until the port is free;
    // not where the program under test takes the port the moment it frees.
    void release(bool until_free = true) {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        if (until_free) {
            EXPECT_TRUE(eventually([&] { return !answers(port_); }));
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    std::uint16_t port_;
    int pid_ = -1;
};

struct Reply {
    int status = 0;
    std::string head;  // the status line and headers
    std::string body;
    std::string raw;
    bool has_header(std::string_view line) const {
        return head.find(std::string(line)) != std::string::npos;
    }
};

// Reads one response from the connection (by Content-Length), or what came before the close.
inline std::optional<Reply> read_reply(int fd) {
    std::string data;
    char buf[4096];
    for (;;) {
        const auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
            Reply r;
            r.head = data.substr(0, end);
            std::size_t length = 0;
            std::string lower = r.head;
            for (auto& c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto p = lower.find("content-length: "); p != std::string::npos)
                length = std::stoul(lower.substr(p + 16));
            if (lower.find("transfer-encoding: chunked") != std::string::npos) {
                // Chunks up to the last, empty one; the body is their data joined.
                while (data.find("\r\n0\r\n\r\n", end) == std::string::npos &&
                       data.compare(end + 4, 5, "0\r\n\r\n") != 0) {
                    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                    if (n <= 0) break;
                    data.append(buf, static_cast<std::size_t>(n));
                }
                r.head = data.substr(0, end);
                r.raw = data;
                r.status = std::stoi(r.head.substr(9, 3));
                for (std::size_t at = end + 4; at < data.size();) {
                    const auto line_end = data.find("\r\n", at);
                    if (line_end == std::string::npos) break;
                    const std::size_t size =
                        std::stoul(data.substr(at, line_end - at), nullptr, 16);
                    if (size == 0) break;
                    r.body += data.substr(line_end + 2, size);
                    at = line_end + 2 + size + 2;
                }
                return r;
            }
            while (data.size() < end + 4 + length) {
                const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
                if (n <= 0) break;
                data.append(buf, static_cast<std::size_t>(n));
            }
            r.body = data.substr(end + 4, length);
            r.raw = data;
            r.status = std::stoi(r.head.substr(9, 3));
            return r;
        }
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
    }
}

inline void send_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One request on a fresh connection.
inline std::optional<Reply> http_exchange(std::uint16_t port, std::string_view request) {
    const int fd = connect_to(port);
    if (fd < 0) return std::nullopt;
    send_all(fd, request);
    auto r = read_reply(fd);
    ::close(fd);
    return r;
}

// How long until the endpoint ends the connection (the end of the stream or a reset), reading and
// dropping what it sends; none when it is still open after `limit`.
inline std::optional<std::chrono::milliseconds> until_closed(int fd,
                                                             std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + limit;
    char buf[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return std::nullopt;
        const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
}

// Connections of a same-user process that never finish their request: each sends the start of
// one, without a token, and is held open until the flood is dropped.
class Flood {
  public:
    static constexpr std::string_view kHalfRequest =
        "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
    Flood(std::uint16_t port, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = connect_to(port);
            if (fd < 0) break;
            send_all(fd, kHalfRequest);
            fds_.push_back(fd);
        }
    }
    ~Flood() {
        for (int fd : fds_)
            ::close(fd);
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    const std::vector<int>& fds() const { return fds_; }
    // How many of the held connections the endpoint has ended so far.
    std::size_t ended() const {
        std::size_t n = 0;
        for (int fd : fds_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) != 1) continue;
            char c;
            const ssize_t got = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got == 0 || (got < 0 && errno != EAGAIN)) ++n;
        }
        return n;
    }

  private:
    std::vector<int> fds_;
};

inline std::string get(std::string_view path, const std::vector<std::string>& headers,
                       std::string_view host = "127.0.0.1") {
    std::string r = "GET " + std::string(path) + " HTTP/1.1\r\n";
    if (!host.empty()) r += "Host: " + std::string(host) + "\r\n";
    for (const auto& h : headers)
        r += h + "\r\n";
    return r + "\r\n";
}

// Collects the events AiControl emits.
struct Events {
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;
    ai_control::Notifier notifier() {
        return {.emit =
                    [this](std::string_view name, std::string json) {
                        std::lock_guard hold(mutex);
                        seen.emplace_back(std::string(name), std::move(json));
                    },
                .attention = {},
                .tray_refresh = {}};
    }
    std::vector<std::string> of(std::string_view name) const {
        std::lock_guard hold(mutex);
        std::vector<std::string> out;
        for (const auto& [n, j] : seen)
            if (n == name) out.push_back(j);
        return out;
    }
};

// An AiControl of its own over a private data folder and the in-memory keyring.
class ControlTest : public ::testing::Test {
  protected:
    void SetUp() override { ai_control::testing::set_fallback_ports(std::vector<std::uint16_t>{}); }
    void TearDown() override {
        control.reset();
        ai_control::testing::set_fallback_ports(std::nullopt);
        ai_control::testing::fail_binds_with(0);
    }
    std::shared_ptr<ai_control::AiControl> make(clock::Clock* clk = nullptr) {
        control = ai_control::AiControl::create({.data_folder = dir.path(),
                                                 .notifier = events.notifier(),
                                                 .clock = clk,
                                                 .runtime = &runtime,
                                                 .key_loader = {},
                                                 .token_loader = {},
                                                 .key_timeout = std::chrono::seconds(30)});
        return control;
    }
    std::string token() {
        auto items = keyring->items();
        auto it = items.find("ai-control::token");
        return it == items.end() ? std::string() : it->second;
    }
    std::string bearer() { return "Authorization: Bearer " + token(); }

    TempDir dir;
    vault::platform::ScopedMemoryKeyring keyring;
    dispatch::Runtime runtime{2};
    Events events;
    std::shared_ptr<ai_control::AiControl> control;
};

}  // namespace klv::test::ai
