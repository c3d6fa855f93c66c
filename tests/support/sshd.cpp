#include "support/sshd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

extern char** environ;

namespace klv::test {
namespace fs = std::filesystem;
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr int kStartAttempts = 5;
constexpr int kStartTimeoutMs = 10000;

void keygen(const fs::path& file, const std::string& passphrase) {
    const auto r = run_process({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase,
                                "-C", "klv-test", "-f", file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

std::string shell_quote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace

std::vector<std::string> strict_login_argv(const Sshd& sshd, const fs::path& known_hosts,
                                           const fs::path& key) {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-o",
            "UserKnownHostsFile=" + known_hosts.string(),
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "BatchMode=yes",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "LogLevel=ERROR",
            "-i",
            key.string(),
            "-p",
            std::to_string(sshd.port()),
            sshd.destination(),
            "true"};
}

std::string key_fingerprint(const fs::path& key_file) {
    const auto r =
        run_process({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", key_file.string()});
    if (r.exit_code != 0) throw std::runtime_error("ssh-keygen -l failed: " + r.err);
    const auto start = r.out.find(' ');
    if (start == std::string::npos) throw std::runtime_error("ssh-keygen -l printed " + r.out);
    const auto end = r.out.find(' ', start + 1);
    return r.out.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot find a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool wait_for_port(std::uint16_t port, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

Sshd::Sshd(SshdOptions options) : options_(std::move(options)) {
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr) throw std::runtime_error("the current user has no account entry");
    user_ = pw->pw_name;
    // sshd refuses to start as root without its privilege-separation folder.
    if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);
    keygen(dir() / "hostkey", "");
    user_key_ = dir() / "userkey";
    keygen(user_key_, options_.key_passphrase);
    fs::copy_file(dir() / "userkey.pub", dir() / "authorized_keys");
    known_hosts_ = dir() / "known_hosts";
    start();
}

Sshd::~Sshd() {
    stop();
}

void Sshd::start() {
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        port_ = fixed_port_ != 0 ? fixed_port_ : free_port();
        const fs::path config = dir() / "sshd_config";
        write_file(config,
                   "Port " + std::to_string(port_) +
                       "\n"
                       "ListenAddress 127.0.0.1\n"
                       "HostKey " +
                       (dir() / "hostkey").string() +
                       "\n"
                       "PidFile none\n"
                       "AuthorizedKeysFile " +
                       (dir() / "authorized_keys").string() +
                       "\n"
                       "UsePAM no\n"
                       "PermitRootLogin yes\n"
                       "PubkeyAuthentication yes\n"
                       "PasswordAuthentication " +
                       (options_.password_login ? "yes" : "no") +
                       "\n"
                       "KbdInteractiveAuthentication no\n"
                       "StrictModes no\n"
                       "LogLevel VERBOSE\n"
                       "Subsystem sftp /usr/lib/openssh/sftp-server\n" +
                       extra_config(),
                   0600);
        std::vector<std::string> args{kSshd,           "-D", "-f",
                                      config.string(), "-E", (dir() / "sshd.log").string()};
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
        const int rc = ::posix_spawn(&pid_, kSshd, &fa, &attr, argp.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0)
            throw std::runtime_error(std::string("cannot start sshd: ") + std::strerror(rc));

        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
        bool exited = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited = true;  // most likely the port was taken in the meantime
                pid_ = -1;
                break;
            }
            if (wait_for_port(port_, 50)) {
                write_file(known_hosts_, "[127.0.0.1]:" + std::to_string(port_) + " " +
                                             read_file(dir() / "hostkey.pub"));
                return;
            }
        }
        if (!exited) stop();
    }
    throw std::runtime_error("sshd did not start: " + log());
}

void Sshd::restart_with_new_host_key() {
    stop();
    fs::remove(dir() / "hostkey");
    fs::remove(dir() / "hostkey.pub");
    keygen(dir() / "hostkey", "");
    fixed_port_ = port_;
    start();
}

void Sshd::stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

std::string Sshd::extra_config() const {
    std::string lines;
    for (const auto& line : options_.extra_config)
        lines += line + "\n";
    return lines;
}

bool Sshd::remote_process_running(const std::string& pattern) const {
    auto args = ssh_args();
    // pgrep never lists itself, and the login shell runs it in its own place (one command), so
    // only the server's other processes can match.
    args.insert(args.end(), {"-o", "BatchMode=yes", "-T", destination(),
                             "pgrep -f -- " + shell_quote(pattern)});
    const auto r = run_process(args);
    if (r.exit_code == 0) return true;
    if (r.exit_code == 1) return false;
    throw std::runtime_error("the remote process probe failed: " + r.err);
}

std::string Sshd::log() const {
    std::error_code ec;
    if (!fs::exists(dir() / "sshd.log", ec)) return {};
    return read_file(dir() / "sshd.log");
}

std::vector<std::string> Sshd::ssh_args() const {
    return {"/usr/bin/ssh",
            "-F",
            "/dev/null",
            "-p",
            std::to_string(port_),
            "-i",
            user_key_.string(),
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "UserKnownHostsFile=" + known_hosts_.string(),
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "ConnectTimeout=20",
            "-o",
            "LogLevel=ERROR"};
}

}  // namespace klv::test
