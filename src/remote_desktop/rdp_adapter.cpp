#include "remote_desktop/rdp_adapter.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "remote_desktop/vnc_adapter.hpp"

namespace klv::rdp_adapter {

namespace {

std::string_view trim_blank(std::string_view text) {
    constexpr std::string_view kBlank = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

bool valid_dimension(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + std::uint64_t(c - '0');
        if (value > 0xFFFFFFFFull) return false;
    }
    return value >= 320 && value <= 16384;
}

UserDomain user_and_domain(std::string_view username) {
    if (auto slash = username.find('\\'); slash != std::string_view::npos)
        return {std::string(username.substr(slash + 1)), std::string(username.substr(0, slash))};
    if (auto at = username.rfind('@'); at != std::string_view::npos)
        return {std::string(username.substr(0, at)), std::string(username.substr(at + 1))};
    return {std::string(username), {}};
}

std::vector<std::string> arguments(const Target& target, const RdpOptions& options, bool clipboard,
                                   bool with_password) {
    const auto [user, domain] = user_and_domain(target.username);
    std::vector<std::string> args{
        fmt::format("/v:{}:{}", vnc_adapter::url_host(target.host), target.port),
        "/u:" + user,
        // Written even when empty, so that the client asks for the password alone.
        "/d:" + domain,
        "/cert:tofu",
        clipboard ? "+clipboard" : "-clipboard",
        options.audio ? "/audio-mode:0" : "/audio-mode:2",
    };
    if (with_password) args.emplace_back("/from-stdin:force");
    if (options.fullscreen) args.emplace_back("/f");
    if (options.dynamic_resolution) args.emplace_back("+dynamic-resolution");
    if (options.multi_monitor) args.emplace_back("/multimon");
    if (!options.fullscreen && !options.dynamic_resolution && !options.multi_monitor &&
        options.resolution) {
        const std::string_view resolution = *options.resolution;
        if (auto x = resolution.find('x'); x != std::string_view::npos) {
            const auto width = trim_blank(resolution.substr(0, x));
            const auto height = trim_blank(resolution.substr(x + 1));
            if (valid_dimension(width) && valid_dimension(height)) {
                args.push_back("/w:" + std::string(width));
                args.push_back("/h:" + std::string(height));
            }
        }
    }
    return args;
}

std::optional<std::string> write_input(int fd, std::string_view bytes) {
    sigset_t pipe_only, before;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int failure = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = errno;
            break;
        }
        done += std::size_t(n);
    }
    if (failure == EPIPE) {
        // The SIGPIPE this write raised waits, blocked, for this thread: take it away before the
        // mask is restored.
        timespec none{};
        while (::sigtimedwait(&pipe_only, nullptr, &none) == SIGPIPE) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (failure == 0) return std::nullopt;
    if (failure == EAGAIN) return std::string("the client's input is full");
    return std::system_category().message(failure);
}

}  // namespace klv::rdp_adapter
