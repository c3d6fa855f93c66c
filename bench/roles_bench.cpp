// The helper roles of the executable as whole processes, each beside `ssh -V` in the same run:
// - BM_SshVersion: `ssh -V` alone, the baseline.
// - BM_Version: `kelvantrim --version`.
// - BM_ListJson10000Servers: `kelvantrim list --json` over a database of 10,000 servers, made
//   once through the store's own code in a private XDG_DATA_HOME.
// - BM_AskpassOnePrompt: the askpass role answering one prompt: this program plays the
//   application's side of the private socket and answers the request.
// - BM_RelaySocks5Handshake: the relay role (`--proxy-connect socks5`) through a real microsocks
//   to a local TCP listener, timed until the target has accepted and one byte has passed each way;
//   then the relay is ended by closing both ends.
//
// Every iteration runs the role and `ssh -V` once each (the order alternating), so that the ratio
// compares runs made under the same load. The wall time is from just before the spawn to the
// wait's return (for the relay: to the byte's return); the peak resident memory is the wait's
// ru_maxrss. The processes are started through klv_role_launcher (see there for why).
//
// Counters: wall_ms_mean/wall_ms_median of the role, peak_rss_MiB (the largest of the runs), the
// same for `ssh -V` in the run, and ratio_to_ssh_V (median over median). The label says whether
// the role meets its target. The children get a private HOME and XDG folders, no display and no
// session bus.
// The executable is `kelvantrim` in the build folder above this program's folder, or $KLV_EXE.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "models/server.hpp"
#include "store/database.hpp"
#include "store/rows/servers.hpp"
#include "support/proxy_peers.hpp"
#include "support/sshd.hpp"
#include "support/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int kServers = 10000;
constexpr int kTimeoutMs = 30000;

long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

fs::path bench_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

std::string executable() {
    if (const char* path = std::getenv("KLV_EXE")) return path;
    return (bench_dir().parent_path() / "kelvantrim").string();
}

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

struct Pipe {
    Fd read, write;
};

std::optional<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Waits until `fd` is readable, or `other` (when given) is; which one is returned, -1 after
// the timeout.
int wait_readable(int fd, int other, int timeout_ms) {
    pollfd p[2] = {{fd, POLLIN, 0}, {other, POLLIN, 0}};
    const long long deadline = now_ns() + static_cast<long long>(timeout_ms) * 1000000;
    for (;;) {
        const int left = static_cast<int>((deadline - now_ns()) / 1000000);
        if (left < 0) return -1;
        const int rc = ::poll(p, other >= 0 ? 2 : 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return -1;
        if (p[0].revents != 0) return fd;
        return other;
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = ::write(fd, data.data(), data.size());
            if (w <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(w));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// What the launcher reported, with the program's output.
struct Finished {
    long long start_ns = 0;
    long long end_ns = 0;
    int status = 0;
    long maxrss_kb = 0;
    std::string out;
    std::string err;
};

std::string describe_exit(const Finished& f);

// One measured process: the launcher in its own process group, running the program.
class Measured {
  public:
    Measured() = default;
    ~Measured() {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }
    Measured(const Measured&) = delete;
    Measured& operator=(const Measured&) = delete;

    // Starts `argv` with exactly `env`; its standard input is a pipe when `with_stdin` (else
    // /dev/null).
    std::optional<std::string> start(const std::vector<std::string>& argv,
                                     const std::vector<std::string>& env, bool with_stdin) {
        static const std::string launcher = (bench_dir() / "klv_role_launcher").string();
        auto in = make_pipe(), out = make_pipe(), err = make_pipe(), status = make_pipe();
        if (!in || !out || !err || !status) return "cannot make pipes";
        std::vector<char*> args{const_cast<char*>(launcher.c_str())};
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (with_stdin)
            posix_spawn_file_actions_adddup2(&actions, in->read.get(), 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out->write.get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err->write.get(), 2);
        posix_spawn_file_actions_adddup2(&actions, status->write.get(), 3);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc =
            ::posix_spawn(&pid_, launcher.c_str(), &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) {
            pid_ = -1;
            return "cannot start " + launcher + ": " + std::strerror(rc);
        }
        if (with_stdin) in_ = std::move(in->write);
        out_ = std::move(out->read);
        err_ = std::move(err->read);
        status_ = std::move(status->read);
        return std::nullopt;
    }

    // The exit of a program that has already ended, for an error message ("" while it runs; what
    // still runs is killed by the destructor).
    std::string ended_with() {
        if (wait_readable(status_.get(), -1, 0) != status_.get()) return "";
        auto f = finish();
        return f ? " (" + describe_exit(*f) + ")" : "";
    }

    int stdin_fd() const { return in_.get(); }
    int stdout_fd() const { return out_.get(); }
    // Readable once the program has ended (the launcher writes its line then).
    int status_fd() const { return status_.get(); }
    void close_stdin() { in_.reset(); }

    // Reads the output to its end and the launcher's line, and reaps the launcher.
    std::expected<Finished, std::string> finish() {
        Finished f;
        in_.reset();
        std::string line;
        std::string* sinks[3] = {&f.out, &f.err, &line};
        Fd* fds[3] = {&out_, &err_, &status_};
        const long long deadline = now_ns() + static_cast<long long>(kTimeoutMs) * 1000000;
        char buf[65536];
        for (;;) {
            std::vector<pollfd> p;
            std::vector<int> which;
            for (int i = 0; i < 3; ++i) {
                if (fds[i]->get() < 0) continue;
                p.push_back({fds[i]->get(), POLLIN, 0});
                which.push_back(i);
            }
            if (p.empty()) break;
            const int left = static_cast<int>((deadline - now_ns()) / 1000000);
            if (left < 0) return std::unexpected("the program did not end in time");
            const int rc = ::poll(p.data(), p.size(), left);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) return std::unexpected(std::string("poll: ") + std::strerror(errno));
            for (std::size_t k = 0; k < p.size(); ++k) {
                if (p[k].revents == 0) continue;
                const ssize_t n = ::read(p[k].fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0)
                    fds[which[k]]->reset();
                else
                    sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
            }
        }
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        if (std::sscanf(line.c_str(), "%lld %lld %d %ld", &f.start_ns, &f.end_ns, &f.status,
                        &f.maxrss_kb) != 4)
            return std::unexpected("the launcher did not report (is klv_role_launcher built?)");
        return f;
    }

  private:
    pid_t pid_ = -1;
    Fd in_, out_, err_, status_;
};

struct Sample {
    double wall_ms = 0;
    double rss_mib = 0;
    double exit_ms = 0;  // from the spawn to the wait's return
};

using Run = std::expected<Sample, std::string>;

Sample sample_of(const Finished& f, long long until_ns) {
    return {static_cast<double>(until_ns - f.start_ns) / 1e6,
            static_cast<double>(f.maxrss_kb) / 1024.0,
            static_cast<double>(f.end_ns - f.start_ns) / 1e6};
}

std::string describe_exit(const Finished& f) {
    std::string what = WIFEXITED(f.status)     ? fmt::format("exit code {}", WEXITSTATUS(f.status))
                       : WIFSIGNALED(f.status) ? fmt::format("signal {}", WTERMSIG(f.status))
                                               : fmt::format("status {}", f.status);
    std::string err = f.err.substr(0, 300);
    return err.empty() ? what : what + ": " + err;
}

bool exited_ok(const Finished& f) {
    return WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
}

// The private folders the children run with, and their environment.
struct Profile {
    klv::test::TempDir root;
    fs::path data_home() const { return root / "data"; }
    std::vector<std::string> env() const {
        std::vector<std::string> e;
        if (const char* path = std::getenv("PATH")) e.push_back(std::string("PATH=") + path);
        e.push_back("LANG=C.UTF-8");
        e.push_back("HOME=" + (root / "home").string());
        e.push_back("XDG_DATA_HOME=" + data_home().string());
        e.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
        e.push_back("XDG_STATE_HOME=" + (root / "state").string());
        e.push_back("XDG_CACHE_HOME=" + (root / "cache").string());
        return e;
    }
    Profile() {
        for (const char* d : {"home", "data", "config", "state", "cache"})
            fs::create_directories(root / d);
    }
};

Profile& profile() {
    static Profile p;
    return p;
}

// A process that must end with exit code 0 and whose output `check` accepts (an error text).
Run run_plain(const std::vector<std::string>& argv,
              const std::function<std::optional<std::string>(const Finished&)>& check) {
    Measured m;
    if (auto e = m.start(argv, profile().env(), false)) return std::unexpected(*e);
    auto f = m.finish();
    if (!f) return std::unexpected(f.error());
    if (!exited_ok(*f)) return std::unexpected(argv[0] + " ended with " + describe_exit(*f));
    if (auto why = check(*f)) return std::unexpected(*why);
    return sample_of(*f, f->end_ns);
}

// `ssh` as PATH finds it, looked up once so that the launcher's search is not timed.
const std::string& ssh_path() {
    static const std::string path = [] {
        const char* env = std::getenv("PATH");
        std::string_view rest = env != nullptr ? env : "/usr/bin:/bin";
        while (!rest.empty()) {
            const auto colon = rest.find(':');
            const std::string_view dir = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? "" : rest.substr(colon + 1);
            if (dir.empty() || dir[0] != '/') continue;
            const std::string candidate = std::string(dir) + "/ssh";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        return std::string("ssh");
    }();
    return path;
}

Run ssh_version() {
    return run_plain({ssh_path(), "-V"}, [](const Finished& f) -> std::optional<std::string> {
        if (f.err.starts_with("OpenSSH")) return std::nullopt;
        return "ssh -V printed " + f.err;
    });
}

Run klv_version() {
    return run_plain({executable(), "--version"},
                     [](const Finished& f) -> std::optional<std::string> {
                         if (f.out.starts_with("kelvantrim ")) return std::nullopt;
                         return "--version printed " + f.out;
                     });
}

// The database of the desktop application with kServers servers, made once through the store's
// row functions, so that its schema is the one the executable expects.
std::optional<std::string> fill_database() {
    static const std::optional<std::string> made = []() -> std::optional<std::string> {
        const fs::path app_data = profile().data_home() / "app.kelvantrim.desktop";
        fs::create_directories(app_data);
        auto c = klv::database::open(app_data);
        if (!c) return "cannot make the database: " + c.error().display();
        if (!c->exec("BEGIN")) return "BEGIN failed";
        for (int i = 0; i < kServers; ++i) {
            klv::models::ServerInput input;
            input.name = "server-" + std::to_string(i);
            input.host = "10." + std::to_string(i / 65536 % 256) + "." +
                         std::to_string(i / 256 % 256) + "." + std::to_string(i % 256);
            input.port = 22;
            input.username = "root";
            input.protocols = {"ssh"};
            input.auth_type = "key";
            input.tags = {"bench", "group-" + std::to_string(i % 7)};
            input.group_name = "group-" + std::to_string(i % 50);
            if (auto r = klv::database::upsert_server(*c, input); !r)
                return "cannot save a server: " + r.error().display();
        }
        if (!c->exec("COMMIT")) return "COMMIT failed";
        return std::nullopt;
    }();
    return made;
}

Run klv_list_json() {
    if (auto e = fill_database()) return std::unexpected(*e);
    return run_plain({executable(), "list", "--json"},
                     [](const Finished& f) -> std::optional<std::string> {
                         // Parsing every run costs nothing measured: the process has ended.
                         const auto list = nlohmann::json::parse(f.out, nullptr, false);
                         if (list.is_array() && list.size() == kServers) return std::nullopt;
                         return fmt::format("list --json printed {} bytes, not {} servers",
                                            f.out.size(), kServers);
                     });
}

// The application's side of the askpass socket: a private "klv-ap-<24 hex>" folder directly in
// /tmp (the children have no TMPDIR) with the listening socket "s".
class Broker {
  public:
    Broker() {
        static constexpr char kHex[] = "0123456789abcdef";
        std::byte bytes[12];
        klv::random_bytes(bytes);
        std::string name = "klv-ap-";
        for (const std::byte b : bytes) {
            name += kHex[std::to_integer<int>(b) >> 4];
            name += kHex[std::to_integer<int>(b) & 15];
        }
        folder_ = fs::path("/tmp") / name;
        if (::mkdir(folder_.c_str(), 0700) != 0) {
            error_ = "cannot make " + folder_.string();
            folder_.clear();
            return;
        }
        Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = endpoint();
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (fd.get() < 0 ||
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd.get(), 8) != 0) {
            error_ = "cannot listen at " + path;
            return;
        }
        listen_ = std::move(fd);
    }
    ~Broker() {
        listen_.reset();
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
    }
    const std::optional<std::string>& error() const { return error_; }
    std::string endpoint() const { return (folder_ / "s").string(); }
    int listen_fd() const { return listen_.get(); }

  private:
    fs::path folder_;
    Fd listen_;
    std::optional<std::string> error_;
};

Run askpass_prompt() {
    static Broker broker;
    if (broker.error()) return std::unexpected(*broker.error());
    static const std::string token = "bench-" + klv::uuid_v4();
    auto env = profile().env();
    env.push_back("KELVANTRIM_ASKPASS_ENDPOINT=" + broker.endpoint());
    env.push_back("KELVANTRIM_ASKPASS_TOKEN=" + token);
    Measured m;
    if (auto e = m.start({executable(), "Password for root@db-1: "}, env, false))
        return std::unexpected(*e);
    if (wait_readable(broker.listen_fd(), m.status_fd(), kTimeoutMs) != broker.listen_fd())
        return std::unexpected("the askpass role never connected" + m.ended_with());
    Fd conn(::accept4(broker.listen_fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return std::unexpected("accept failed");
    std::string request;
    char c = 0;
    while (request.find('\n') == std::string::npos) {
        if (wait_readable(conn.get(), -1, kTimeoutMs) != conn.get() ||
            ::read(conn.get(), &c, 1) != 1)
            break;
        request += c;
    }
    if (!request.starts_with(token + " secret "))
        return std::unexpected("unexpected request " + request);
    if (!write_all(conn.get(), "+bench-answer\n")) return std::unexpected("cannot answer");
    conn.reset();
    auto f = m.finish();
    if (!f) return std::unexpected(f.error());
    if (!exited_ok(*f) || f->out != "bench-answer\n")
        return std::unexpected("the askpass role ended with " + describe_exit(*f) + ", printing " +
                               f->out);
    return sample_of(*f, f->end_ns);
}

// A real microsocks on a free port and a TCP listener as the target, both on 127.0.0.1.
class RelayPeers {
  public:
    RelayPeers() {
        try {
            proxy_port_ = klv::test::free_port();
            proxy_ = klv::test::start_microsocks(proxy_port_, false);
        } catch (const std::exception& e) {
            error_ = e.what();
            return;
        }
        Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd.get() < 0 ||
            ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd.get(), 8) != 0 ||
            ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            error_ = "cannot listen for the target";
            return;
        }
        target_port_ = ntohs(addr.sin_port);
        target_ = std::move(fd);
    }
    const std::optional<std::string>& error() const { return error_; }
    std::uint16_t proxy_port() const { return proxy_port_; }
    std::uint16_t target_port() const { return target_port_; }
    int target_fd() const { return target_.get(); }

  private:
    std::unique_ptr<klv::test::Daemon> proxy_;
    std::uint16_t proxy_port_ = 0;
    std::uint16_t target_port_ = 0;
    Fd target_;
    std::optional<std::string> error_;
};

// One byte from `fd` (within the time limit), or nothing; `status_fd` ends the wait early.
std::optional<char> read_byte(int fd, int status_fd) {
    if (wait_readable(fd, status_fd, kTimeoutMs) != fd) return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    return c;
}

Run relay_handshake() {
    static RelayPeers peers;
    if (peers.error()) return std::unexpected(*peers.error());
    Measured m;
    if (auto e = m.start(
            {executable(), "--proxy-connect", "socks5", "127.0.0.1",
             std::to_string(peers.proxy_port()), "127.0.0.1", std::to_string(peers.target_port())},
            profile().env(), true))
        return std::unexpected(*e);
    const auto failed = [&m](const std::string& what) -> Run {
        return std::unexpected(what + m.ended_with());
    };
    if (wait_readable(peers.target_fd(), m.status_fd(), kTimeoutMs) != peers.target_fd())
        return failed("the target was never reached");
    Fd conn(::accept4(peers.target_fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return failed("accept failed");
    // A byte each way: standard input to the target, then the target to standard output.
    if (!write_all(m.stdin_fd(), "x") || read_byte(conn.get(), m.status_fd()) != 'x')
        return failed("no byte reached the target");
    if (!write_all(conn.get(), "y") || read_byte(m.stdout_fd(), m.status_fd()) != 'y')
        return failed("no byte came back from the target");
    const long long through = now_ns();
    // Both ends closed: the relay ends as it does when ssh and the server are done.
    conn.reset();
    m.close_stdin();
    auto f = m.finish();
    if (!f) return std::unexpected(f.error());
    if (!exited_ok(*f)) return std::unexpected("the relay ended with " + describe_exit(*f));
    return sample_of(*f, through);
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double mean(const std::vector<double>& v) {
    return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

double max_of(const std::vector<double>& v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

struct Target {
    double ratio = 0;    // of the wall time to that of `ssh -V`
    double rss_mib = 0;  // 0: none
};

// Runs `role` and `ssh -V` once each per iteration after one untimed run of each (which brings
// the files into the page cache and makes the fixtures).
void measure(benchmark::State& state, Run (*role)(), std::optional<Target> target) {
    if (access(executable().c_str(), X_OK) != 0) {
        state.SkipWithError(("no executable at " + executable()).c_str());
        return;
    }
    const bool with_ssh = role != &ssh_version;
    for (Run (*f)() : {role, &ssh_version}) {
        if (auto r = f(); !r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
    }
    std::vector<double> wall, rss, exit, ssh_wall, ssh_rss;
    for (auto _ : state) {
        std::optional<Sample> mine, ssh;
        const bool ssh_first = wall.size() % 2 == 1;
        for (int step = 0; step < 2; ++step) {
            const bool is_ssh = (step == 0) == ssh_first;
            if (is_ssh && !with_ssh) continue;
            auto r = is_ssh ? ssh_version() : role();
            if (!r) {
                state.SkipWithError(r.error().c_str());
                break;
            }
            (is_ssh ? ssh : mine) = *r;
        }
        if (state.error_occurred()) break;
        state.SetIterationTime(mine->wall_ms / 1000.0);
        wall.push_back(mine->wall_ms);
        rss.push_back(mine->rss_mib);
        exit.push_back(mine->exit_ms);
        if (ssh) {
            ssh_wall.push_back(ssh->wall_ms);
            ssh_rss.push_back(ssh->rss_mib);
        }
    }
    if (wall.empty()) return;
    state.counters["wall_ms_mean"] = mean(wall);
    state.counters["wall_ms_median"] = median(wall);
    state.counters["peak_rss_MiB"] = max_of(rss);
    if (role == &relay_handshake) state.counters["exit_ms_median"] = median(exit);
    if (!with_ssh || !target) return;
    const double ratio = median(wall) / median(ssh_wall);
    state.counters["ssh_V_ms_median"] = median(ssh_wall);
    state.counters["ssh_V_peak_rss_MiB"] = max_of(ssh_rss);
    state.counters["ratio_to_ssh_V"] = ratio;
    const bool met =
        ratio <= target->ratio && (target->rss_mib == 0 || max_of(rss) <= target->rss_mib);
    state.SetLabel(
        target->rss_mib == 0
            ? fmt::format("target <= {}x ssh -V: {}", target->ratio, met ? "met" : "missed")
            : fmt::format("target <= {}x ssh -V, <= {} MiB: {}", target->ratio, target->rss_mib,
                          met ? "met" : "missed"));
}

void BM_SshVersion(benchmark::State& state) {
    measure(state, &ssh_version, std::nullopt);
}
void BM_Version(benchmark::State& state) {
    measure(state, &klv_version, Target{1.5, 16});
}
void BM_ListJson10000Servers(benchmark::State& state) {
    measure(state, &klv_list_json, Target{3, 0});
}
void BM_AskpassOnePrompt(benchmark::State& state) {
    measure(state, &askpass_prompt, Target{1.5, 16});
}
void BM_RelaySocks5Handshake(benchmark::State& state) {
    measure(state, &relay_handshake, Target{1.5, 16});
}

// Short runs, many of them: the medians are the figures to read on a loaded machine.
BENCHMARK(BM_SshVersion)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_Version)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_ListJson10000Servers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_AskpassOnePrompt)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_RelaySocks5Handshake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
