#pragma once
// Real proxies for the relay tests, each started on 127.0.0.1 in its own process group and
// killed and reaped when its handle goes away: microsocks (SOCKS5, optionally with the user
// alice and the password s3cret), tinyproxy (HTTP CONNECT, optionally with Basic
// authentication for the same user) and Dante's danted (SOCKS5 without authentication, a proxy
// that copies in large blocks, for throughput).

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace klv::test {

// A background program in its own process group, killed and reaped at the end.
class Daemon {
  public:
    explicit Daemon(std::vector<std::string> args) {
        std::vector<char*> argp;
        for (auto& a : args)
            argp.push_back(a.data());
        argp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = ::posix_spawn(&pid_, argp[0], &fa, &attr, argp.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    }
    ~Daemon() {
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

  private:
    pid_t pid_ = -1;
};

inline std::unique_ptr<Daemon> start_microsocks(std::uint16_t port, bool auth) {
    std::vector<std::string> args{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                  std::to_string(port)};
    if (auth) args.insert(args.end(), {"-u", "alice", "-P", "s3cret"});
    auto d = std::make_unique<Daemon>(args);
    if (!wait_for_port(port, 10000)) throw std::runtime_error("microsocks did not start");
    return d;
}

inline std::unique_ptr<Daemon> start_tinyproxy(const std::filesystem::path& dir, std::uint16_t port,
                                               bool auth) {
    const auto conf = dir / fmt::format("tinyproxy-{}.conf", port);
    write_file(conf, fmt::format("Port {}\nListen 127.0.0.1\nTimeout 600\n{}", port,
                                 auth ? "BasicAuth alice s3cret\n" : ""));
    auto d = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    if (!wait_for_port(port, 10000)) throw std::runtime_error("tinyproxy did not start");
    return d;
}

// Dante's SOCKS server without authentication (`dir` keeps its configuration, log and pid file).
inline std::unique_ptr<Daemon> start_danted(const std::filesystem::path& dir, std::uint16_t port) {
    const auto conf = dir / fmt::format("danted-{}.conf", port);
    write_file(conf, fmt::format("logoutput: {}\n"
                                 "internal: 127.0.0.1 port = {}\n"
                                 "external: 127.0.0.1\n"
                                 "socksmethod: none\n"
                                 "clientmethod: none\n"
                                 "user.privileged: root\n"
                                 "user.unprivileged: nobody\n"
                                 "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
                                 "socks pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n",
                                 (dir / fmt::format("danted-{}.log", port)).string(), port));
    auto d = std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/sbin/danted", "-f", conf.string(), "-p",
                                 (dir / fmt::format("danted-{}.pid", port)).string()});
    if (!wait_for_port(port, 10000)) throw std::runtime_error("danted did not start");
    return d;
}

}  // namespace klv::test
