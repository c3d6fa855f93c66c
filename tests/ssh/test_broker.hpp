#pragma once
// A stand-in for the application's askpass broker: a private "klv-ap-<24 hex>" folder with a
// listening socket "s" that records each request line and answers it with a scripted reply.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/random.hpp"

namespace klv::test {

class TestBroker {
  public:
    // Creates the socket folder directly inside `base`.
    explicit TestBroker(const std::filesystem::path& base, std::string reply = "+answer\n")
        : reply_(std::move(reply)) {
        static constexpr char kHex[] = "0123456789abcdef";
        std::byte bytes[12];
        random_bytes(bytes);
        std::string name = "klv-ap-";
        for (const std::byte b : bytes) {
            name += kHex[std::to_integer<int>(b) >> 4];
            name += kHex[std::to_integer<int>(b) & 15];
        }
        folder_ = base / name;
        std::filesystem::create_directory(folder_);
        ::chmod(folder_.c_str(), 0700);
        listen_at(folder_ / "s");
    }
    // Listens at an explicit socket path (whose folder the caller made).
    TestBroker(std::string reply, const std::filesystem::path& socket_path)
        : reply_(std::move(reply)) {
        folder_ = socket_path.parent_path();
        listen_at(socket_path);
    }
    ~TestBroker() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    TestBroker(const TestBroker&) = delete;
    TestBroker& operator=(const TestBroker&) = delete;

    const std::filesystem::path& folder() const { return folder_; }
    std::string endpoint() const { return (folder_ / "s").string(); }
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }
    // Keeps each connection open after the reply until the client closes it.
    void hold_open() { hold_open_ = true; }

  private:
    void listen_at(const std::filesystem::path& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path.string();
        if (p.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
        std::memcpy(addr.sun_path, p.data(), p.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 8) != 0)
            throw std::runtime_error("cannot listen at " + p);
        thread_ = std::thread([this] { serve(); });
    }

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            ++connections_;
            std::string line;
            char ch = 0;
            while (line.find('\n') == std::string::npos && ::read(c, &ch, 1) == 1)
                line += ch;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(line);
            }
            (void)!::write(c, reply_.data(), reply_.size());
            while (hold_open_ && !stop_) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 50) > 0 && ::read(c, &ch, 1) <= 0) break;
            }
            ::close(c);
        }
    }

    std::string reply_;
    std::filesystem::path folder_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hold_open_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace klv::test
