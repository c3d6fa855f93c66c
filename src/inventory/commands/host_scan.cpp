#include "inventory/commands/host_scan.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/store.hpp"
#include "os/process_group.hpp"
#include "os/run_captured.hpp"
#include "tunnels/relay/proxy_command.hpp"

namespace klv::commands::host_identity {
namespace {
namespace hi = klv::host_identity;

constexpr std::chrono::seconds kKeyscanLimit{15};
constexpr std::chrono::seconds kSshLimit{30};
// How long the probe of a machine that sent no key waits for its answer.
constexpr std::chrono::seconds kProbeLimit{5};

// The last non-empty line of a program's error output, for the failure text.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    const auto at = text.rfind('\n');
    return utf8::to_lossy(at == std::string_view::npos ? text : text.substr(at + 1));
}

class PrivateFolder {
  public:
    static Result<PrivateFolder> make() {
        std::error_code ec;
        auto base = std::filesystem::temp_directory_path(ec);
        if (ec) base = "/tmp";
        std::string pattern = (base / "klv-host-scan-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return std::unexpected(
                Error::from_errno("cannot create a private folder for the scan", errno));
        return PrivateFolder(pattern);
    }
    PrivateFolder(PrivateFolder&& other) noexcept : path_(std::move(other.path_)) {
        other.path_.clear();
    }
    ~PrivateFolder() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit PrivateFolder(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

}  // namespace

Result<Captured> run_bounded(const std::vector<std::string>& argv, std::chrono::seconds limit,
                             std::optional<std::vector<std::string>> env) {
    process_group::CaptureOptions options;
    options.spawn.env = std::move(env);
    // No scan prints this much; the rest is read and dropped.
    options.out_limit = options.err_limit = 1u << 20;
    options.limit = limit;
    // What the program started (a proxy command) may still hold the pipes open.
    options.end_group_on_exit = true;
    options.after_exit = std::chrono::milliseconds(100);
    auto ran = KLV_TRY(process_group::run_captured(argv, options));
    if (ran.end != process_group::Captured::End::exited || !ran.status)
        return std::unexpected(
            Error(fmt::format("{} did not finish within {} seconds", argv.front(), limit.count())));
    Captured captured;
    captured.exit_code = ran.status->exit_code;
    captured.out = std::move(ran.out);
    captured.err = std::move(ran.err);
    return captured;
}

std::optional<std::string> connect_problem(const std::string& host, std::uint16_t port,
                                           std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        if (rc == EAI_NONAME || rc == EAI_FAIL
#ifdef EAI_NODATA
            || rc == EAI_NODATA
#endif
        )
            return fmt::format("the name {} does not resolve", host);
        if (rc == EAI_AGAIN)
            return fmt::format(
                "the name {} could not be looked up: the name service did not answer", host);
        return fmt::format("the name {} could not be looked up: {}", host, ::gai_strerror(rc));
    }
    std::optional<std::string> problem;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (addrinfo* a = found; a; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            problem = std::strerror(errno);
            continue;
        }
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int ready = 0;
                do {
                    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now());
                    ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
                } while (ready < 0 && errno == EINTR);
                if (ready == 0) {
                    error = ETIMEDOUT;
                } else {
                    socklen_t size = sizeof error;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
                }
            }
        }
        ::close(fd);
        if (error == 0) {
            problem.reset();
            break;
        }
        if (error == ETIMEDOUT)
            problem = fmt::format("the address does not answer (timed out after {} s)",
                                  std::chrono::ceil<std::chrono::seconds>(limit).count());
        else if (error == ECONNREFUSED)
            problem = fmt::format("the connection was refused: nothing listens on port {}", port);
        else
            problem = std::strerror(error);
    }
    ::freeaddrinfo(found);
    return problem;
}

Result<std::vector<std::string>> scan_host_keys(const ScanTarget& target) {
    const std::string name =
        target.reached_name.value_or(hi::known_hosts_target(target.host, target.port));
    const std::string port = std::to_string(target.port);
    std::vector<std::string> lines;
    std::string err;
    if (!target.proxy && !target.proxy_command) {
        auto run = KLV_TRY(
            run_bounded({"ssh-keyscan", "-p", port, "-T", "5", target.host}, kKeyscanLimit));
        lines = hi::adoptable_lines(run.out, name);
        err = std::move(run.err);
    } else {
        std::string proxy_command;
        if (target.proxy_command) {
            proxy_command = *target.proxy_command;
        } else {
            auto proxy = proxy_tunnel::command_line(*target.proxy, target.host, target.port,
                                                    target.relay_exe);
            if (!proxy) return std::unexpected(Error(proxy.error()));
            proxy_command = std::move(*proxy);
        }
        auto folder = KLV_TRY(PrivateFolder::make());
        const auto file = folder.path() / "known_hosts";
        // The user's own configuration stays out: its HostKeyAlias or hashing would change the
        // name the key is recorded under. ssh records the key before authentication, which
        // then fails (no method is allowed).
        std::vector<std::string> argv = {"ssh",
                                         "-F",
                                         "/dev/null",
                                         "-o",
                                         "StrictHostKeyChecking=accept-new",
                                         "-o",
                                         "UserKnownHostsFile=" + file.string(),
                                         "-o",
                                         "GlobalKnownHostsFile=/dev/null",
                                         "-o",
                                         "UpdateHostKeys=no",
                                         "-o",
                                         "CheckHostIP=no",
                                         "-o",
                                         "HashKnownHosts=no"};
        // Behind bastions the key is recorded under the name the target is reached as.
        if (target.reached_name) {
            argv.push_back("-o");
            argv.push_back("HostKeyAlias=" + *target.reached_name);
        }
        for (std::string option :
             {std::string("BatchMode=yes"), std::string("PreferredAuthentications=none"),
              std::string("ConnectTimeout=10"), "ProxyCommand=" + proxy_command}) {
            argv.push_back("-o");
            argv.push_back(std::move(option));
        }
        argv.insert(argv.end(), {"-p", port, target.user + "@" + target.host, "true"});
        auto run = KLV_TRY(run_bounded(argv, kSshLimit));
        auto text = hi::KnownHostsStore(file).read();
        if (text) lines = hi::adoptable_lines(*text, name);
        err = std::move(run.err);
    }
    if (lines.empty()) {
        auto why = last_line(err);
        // ssh-keyscan says little about a machine it could not reach: the probe says why.
        if (!target.proxy && !target.proxy_command)
            if (auto problem = connect_problem(target.host, target.port, kProbeLimit))
                why = std::move(*problem);
        return std::unexpected(
            Error(why.empty() ? fmt::format("no host key was received from {}", name)
                              : fmt::format("no host key was received from {}: {}", name, why)));
    }
    return lines;
}

}  // namespace klv::commands::host_identity
