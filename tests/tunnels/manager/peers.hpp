#pragma once
// The peers of the tunnel tests: a loopback sshd trusted in the application's own store, a
// profile that signs in to it with its key, a TCP echo server as the forward's destination, a
// stalling SSH peer (an identification line, then nothing) and the ssh children of this process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "models/server.hpp"
#include "models/tunnel.hpp"
#include "ssh/ssh_args.hpp"
#include "support/loopback_listener.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace klv::test {

// A listener on 127.0.0.1 with a free port; each accepted connection is served on its own thread
// (echo by default). Stops and joins everything when it goes.
class TcpPeer {
  public:
    enum class Kind { echo, stall_ssh, http };
    explicit TcpPeer(Kind kind = Kind::echo) {
        listener_.serve([kind](int c) { serve(kind, c); },
                        LoopbackListener::Serving::each_own_thread);
    }
    std::uint16_t port() const { return listener_.port(); }
    int accepted() const { return listener_.accepted(); }

  private:
    static void serve(Kind kind, int c) {
        if (kind == Kind::stall_ssh) {
            const char line[] = "SSH-2.0-Stalling_1.0\r\n";
            (void)!::write(c, line, sizeof line - 1);
            char b[4096];
            while (::read(c, b, sizeof b) > 0) {
            }
            return;
        }
        if (kind == Kind::http) {
            // Reads the request head, answers with the path it asked for, and closes.
            std::string request;
            char b[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(c, b, sizeof b);
                if (n <= 0) return;
                request.append(b, std::size_t(n));
            }
            const std::string path = request.substr(0, request.find("\r\n"));
            const std::string reply =
                "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(path.size()) + "\r\n\r\n" +
                path;
            (void)!::write(c, reply.data(), reply.size());
            ::shutdown(c, SHUT_WR);
            return;
        }
        char b[65536];
        for (;;) {
            const ssize_t n = ::read(c, b, sizeof b);
            if (n <= 0) return;
            ssize_t off = 0;
            while (off < n) {
                const ssize_t w = ::write(c, b + off, std::size_t(n - off));
                if (w <= 0) return;
                off += w;
            }
        }
    }

    LoopbackListener listener_;
};

// Sends `text` to 127.0.0.1:port and reads the same number of bytes back; empty on failure.
inline std::string round_trip(std::uint16_t port, const std::string& text) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::write(fd, text.data(), text.size()) == ssize_t(text.size())) {
        char b[4096];
        while (got.size() < text.size()) {
            const ssize_t n = ::read(fd, b, sizeof b);
            if (n <= 0) break;
            got.append(b, std::size_t(n));
        }
    }
    ::close(fd);
    return got;
}

// The pids of this process's children whose program is ssh.
inline std::vector<int> ssh_children() {
    std::vector<int> out;
    const int self = ::getpid();
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        // Read with read(2): a process that ends meanwhile makes the read fail (ESRCH), which
        // a stream buffer reports by throwing.
        std::string text;
        const int fd = ::open((entry.path() / "stat").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char b[1024];
        for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;)
            text.append(b, std::size_t(n));
        ::close(fd);
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = text.substr(open + 1, close - open - 1);
        int ppid = 0;
        char state = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        // An ssh that ended and is not reaped yet (a zombie) no longer runs.
        if (ppid == self && comm == "ssh" && state != 'Z') out.push_back(std::stoi(name));
    }
    return out;
}

// A private application store with the host keys of the given servers trusted.
class TunnelPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        host_identity::testing::forget_path();
        std::filesystem::create_directories(dir_ / "data");
        auto ok = host_identity::init(dir_ / "data" / "known_hosts");
        ASSERT_TRUE(ok) << ok.error().display();
        ssh_manager::set_interactive_prompts_available(false);
    }
    void TearDown() override { host_identity::testing::forget_path(); }

    void trust(const std::vector<const Sshd*>& servers) {
        std::string text;
        for (const Sshd* s : servers) {
            auto key = read_file(s->dir() / "hostkey.pub");
            while (!key.empty() && key.back() == '\n')
                key.pop_back();
            text += host_identity::reached_name(s->host(), s->port(), ssh_manager::Route{}) + " " +
                    key + "\n";
        }
        write_file(dir_ / "data" / "known_hosts", text, 0600);
    }

    // The store's line for `sshd` as reached through `before`.
    static std::string line(const Sshd& sshd, const ssh_manager::Route& before) {
        auto key = read_file(sshd.dir() / "hostkey.pub");
        while (!key.empty() && key.back() == '\n')
            key.pop_back();
        return host_identity::reached_name(sshd.host(), sshd.port(), before) + " " + key;
    }
    void trust_lines(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& l : lines)
            text += l + "\n";
        write_file(dir_ / "data" / "known_hosts", text, 0600);
    }

    models::Server profile(const Sshd& sshd, const std::string& name) {
        models::Server s;
        s.id = name;
        s.name = name;
        s.host = sshd.host();
        s.port = sshd.port();
        s.username = sshd.user();
        s.protocols = {"ssh"};
        s.auth_type = "key";
        const auto folder = dir_.path() / ("keys-" + name);
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(sshd.user_key(), folder / "id",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(folder / "id", std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write);
        s.private_key_path = (folder / "id").string();
        return s;
    }

    // A profile for a peer that is no sshd (the stalling peer).
    models::Server bare_profile(std::uint16_t port) {
        models::Server s;
        s.id = "stall";
        s.name = "stall";
        s.host = "127.0.0.1";
        s.port = port;
        s.username = "nobody";
        s.protocols = {"ssh"};
        s.auth_type = "key";
        return s;
    }

    TempDir dir_;
    ScopedEnv env_;
};

inline models::Tunnel tunnel(std::string id, std::string type, std::uint16_t local_port,
                             std::optional<std::uint16_t> remote_port = std::nullopt) {
    models::Tunnel t;
    t.id = std::move(id);
    t.server_id = "srv";
    t.type = std::move(type);
    t.local_port = local_port;
    if (remote_port) {
        t.remote_host = "127.0.0.1";
        t.remote_port = remote_port;
    }
    return t;
}

}  // namespace klv::test
