// The probes of the local OpenSSH client.
#include "ssh/openssh_probe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "base/utf8.hpp"
#include "os/process_group.hpp"
#include "ssh/ssh_args.hpp"

namespace klv::ssh_manager {
namespace {

struct Captured {
    std::string out;
    std::string err;
    process_group::ExitStatus status;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Reads both pipes to their end, whichever the child writes first, so that neither fills up.
void drain(int& out_fd, int& err_fd, std::string& out, std::string& err) {
    char buffer[4096];
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            int& fd = k == 0 ? out_fd : err_fd;
            if (fd < 0 || fds[k].revents == 0) continue;
            const auto n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
                (k == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close_fd(fd);
            }
        }
    }
    close_fd(out_fd);
    close_fd(err_fd);
}

// Runs `argv` with standard input from /dev/null and both output streams captured; nothing when
// it cannot be started.
std::optional<Captured> capture(const std::vector<std::string>& argv) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    // Close-on-exec, so that programs started at the same time by other threads do not keep
    // the pipes open; the child gets its own copies as standard output and error.
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd < 0) return std::nullopt;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        for (int fd : {null_fd, out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0) ::close(fd);
        return std::nullopt;
    }
    process_group::SpawnOptions options;
    options.stdin_fd = null_fd;
    options.stdout_fd = out_pipe[1];
    options.stderr_fd = err_pipe[1];
    auto child = process_group::spawn(argv, options);
    ::close(null_fd);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (!child) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        return std::nullopt;
    }
    Captured result;
    drain(out_pipe[0], err_pipe[0], result.out, result.err);
    if (auto status = child->wait()) result.status = *status;
    return result;
}

std::optional<std::uint32_t> parse_u32(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

// The cached answers; an empty optional means "probe on the next call".
struct Probes {
    std::mutex mutex;
    std::optional<std::vector<std::string>> kex;
    std::optional<std::optional<Version>> version;
};

Probes& probes() {
    static Probes p;
    return p;
}

}  // namespace

std::optional<std::string> openssh_client_banner() {
    auto run = capture({"ssh", "-V"});
    if (!run) return std::nullopt;
    return utf8::to_lossy(run->err) + utf8::to_lossy(run->out);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_openssh_version(
    std::string_view banner) {
    constexpr std::string_view marker = "OpenSSH_";
    const auto at = banner.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    auto rest = banner.substr(at + marker.size());
    while (rest.starts_with("for_Windows_"))
        rest.remove_prefix(12);
    // The first two runs of digits, separated by exactly one character (a whole UTF-8
    // sequence counts as one).
    std::string_view pieces[2];
    std::size_t start = 0;
    std::size_t i = 0;
    int found = 0;
    while (found < 2) {
        if (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
            ++i;
            continue;
        }
        pieces[found++] = rest.substr(start, i - start);
        if (i >= rest.size()) break;
        i += std::max<std::size_t>(1, utf8::sequence_length(rest, i));
        start = i;
    }
    if (found < 2) return std::nullopt;
    const auto major = parse_u32(pieces[0]);
    const auto minor = parse_u32(pieces[1]);
    if (!major || !minor) return std::nullopt;
    return std::pair{*major, *minor};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_openssh_client_version() {
    const auto banner = openssh_client_banner();
    if (!banner) return std::nullopt;
    return parse_openssh_version(*banner);
}

bool supports_askpass_require(std::pair<std::uint32_t, std::uint32_t> version) {
    return version.first > 8 || (version.first == 8 && version.second >= 4);
}

std::vector<std::string> probe_kex_algorithms() {
    std::vector<std::string> names;
    const auto run = capture({"ssh", "-Q", "kex"});
    if (!run || run->status.exit_code != 0) return names;
    std::string_view text = run->out;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
        if (!line.empty()) names.emplace_back(line);
    }
    return names;
}

// The probes run under the lock, so that concurrent first callers start ssh only once. The
// reference stays valid: the list is never replaced outside the test seam.
const std::vector<std::string>& supported_kex_algorithms() {
    auto& p = probes();
    std::lock_guard lock(p.mutex);
    if (!p.kex) p.kex = probe_kex_algorithms();
    return *p.kex;
}

std::optional<Version> openssh_client_version() {
    auto& p = probes();
    std::lock_guard lock(p.mutex);
    if (!p.version) p.version = probe_openssh_client_version();
    return *p.version;
}

namespace testing {

void set_kex_algorithms(std::optional<std::vector<std::string>> names) {
    auto& p = probes();
    std::lock_guard lock(p.mutex);
    p.kex = std::move(names);
}

void set_openssh_version(std::optional<std::optional<Version>> version) {
    auto& p = probes();
    std::lock_guard lock(p.mutex);
    p.version = version;
}

}  // namespace testing

}  // namespace klv::ssh_manager
