#include "tunnels/forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "models/text_rules.hpp"

namespace klv::tunnel_manager {

namespace {

constexpr std::string_view kLoopbackMessage =
    "local bind address must be a loopback address (127.0.0.1, ::1 or localhost)";

bool is_blank(const std::optional<std::string>& text) {
    return !text || models::text::trim(*text).empty();
}

bool parses_ipv6(const std::string& text) {
    in6_addr addr{};
    return inet_pton(AF_INET6, text.c_str(), &addr) == 1;
}

bool is_loopback_ip(const std::string& text) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

}  // namespace

std::string TunnelValidationError::debug() const {
    return fmt::format("TunnelValidationError {{ field: \"{}\", message: \"{}\" }}", field,
                       message);
}

std::optional<std::string> normalize_forward_host(std::string_view host) {
    const std::string_view trimmed = models::text::trim(host);
    if (trimmed.empty()) return std::nullopt;
    bool refused = false;
    models::text::for_each_code_point(trimmed, [&](char32_t c) {
        if (models::text::is_whitespace(c) || models::text::is_control(c) || c == U'/' || c == U'@')
            refused = true;
        return !refused;
    });
    if (refused) return std::nullopt;
    std::string_view inner = trimmed;
    bool bracketed = false;
    if (inner.size() >= 2 && inner.front() == '[' && inner.back() == ']') {
        inner = inner.substr(1, inner.size() - 2);
        bracketed = true;
    }
    if (inner.empty() || inner.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    const bool has_colon = inner.find(':') != std::string_view::npos;
    if (bracketed && !has_colon) return std::nullopt;
    std::string result(inner);
    if (has_colon && !parses_ipv6(result)) return std::nullopt;
    return result;
}

std::expected<std::string, TunnelValidationError> loopback_bind_host(
    const std::optional<std::string>& local_host) {
    if (is_blank(local_host)) return std::string("127.0.0.1");
    auto host = normalize_forward_host(models::text::trim(*local_host));
    if (!host)
        return std::unexpected(
            TunnelValidationError::make("local_host", std::string(kLoopbackMessage)));
    if (ascii::iequals(*host, "localhost")) return *host;
    if (!is_loopback_ip(*host))
        return std::unexpected(
            TunnelValidationError::make("local_host", std::string(kLoopbackMessage)));
    return *host;
}

std::string forward_spec_host(std::string_view host) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]", host);
    return std::string(host);
}

std::expected<void, TunnelValidationError> validate_tunnel(const models::Tunnel& t) {
    using E = TunnelValidationError;
    if (models::text::trim(t.id).empty())
        return std::unexpected(E::make("id", "tunnel id is required"));
    if (models::text::trim(t.server_id).empty())
        return std::unexpected(E::make("server_id", "server id is required"));
    if (t.local_port == 0)
        return std::unexpected(E::make("local_port", "local port must be between 1 and 65535"));
    if (auto bind = loopback_bind_host(t.local_host); !bind) return std::unexpected(bind.error());
    if (t.type == "dynamic") return {};
    if (t.type == "local" || t.type == "remote") {
        if (is_blank(t.remote_host))
            return std::unexpected(E::make("remote_host", "remote host is required"));
        if (!normalize_forward_host(*t.remote_host))
            return std::unexpected(E::make(
                "remote_host", "remote host must be a hostname, IPv4 address or IPv6 address"));
        if (!t.remote_port || *t.remote_port == 0)
            return std::unexpected(
                E::make("remote_port", "remote port must be between 1 and 65535"));
        return {};
    }
    return std::unexpected(E::make("type", fmt::format("unknown tunnel type: {}", t.type)));
}

std::expected<std::pair<std::string, std::string>, std::string> forward_args(
    const models::Tunnel& t) {
    auto bind = loopback_bind_host(t.local_host);
    if (!bind) return std::unexpected(bind.error().message);
    const std::string bind_host = forward_spec_host(*bind);
    if (t.type == "dynamic")
        return std::pair{std::string("-D"), fmt::format("{}:{}", bind_host, t.local_port)};
    std::string flag;
    if (t.type == "local")
        flag = "-L";
    else if (t.type == "remote")
        flag = "-R";
    else
        return std::unexpected(fmt::format("unknown tunnel type: {}", t.type));
    std::string dest = "127.0.0.1";
    if (t.remote_host) {
        auto host = normalize_forward_host(*t.remote_host);
        if (!host) return std::unexpected(std::string("invalid remote host for tunnel"));
        dest = *host;
    }
    if (!t.remote_port)
        return std::unexpected(fmt::format("remote_port required for {} forward", t.type));
    return std::pair{flag, fmt::format("{}:{}:{}:{}", bind_host, t.local_port,
                                       forward_spec_host(dest), *t.remote_port)};
}

std::string local_bind_label(const models::Tunnel& t) {
    if (is_blank(t.local_host)) return "127.0.0.1";
    return std::string(models::text::trim(*t.local_host));
}

std::string tunnel_probe_host(const std::optional<std::string>& local_host) {
    if (!local_host) return "127.0.0.1";
    std::string_view text = models::text::trim(*local_host);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (text.empty() || text == "*" || text == "0.0.0.0") return "127.0.0.1";
    if (text == "::") return "::1";
    return std::string(text);
}

std::vector<SocketAddress> resolve_tcp(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    std::vector<SocketAddress> out;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) return out;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress s;
        std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
        s.length = a->ai_addrlen;
        out.push_back(s);
    }
    freeaddrinfo(found);
    return out;
}

bool local_listener_ready(const SocketAddress& address, std::chrono::milliseconds limit) {
    const int fd =
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, int(limit.count()));
        } while (r < 0 && errno == EINTR);
        if (r == 1) {
            int err = 0;
            socklen_t len = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
        }
    }
    ::close(fd);
    return ok;
}

namespace {

// The inodes of the TCP sockets in the LISTEN state on `port`, IPv4 and IPv6.
std::set<unsigned long> listening_inodes(std::uint16_t port) {
    std::set<unsigned long> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode))
                continue;
            const auto colon = local.rfind(':');
            if (state != "0A" || colon == std::string::npos) continue;
            if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port && inode != 0)
                out.insert(inode);
        }
    }
    return out;
}

// Every process as its parent's child.
std::multimap<pid_t, pid_t> children_by_parent() {
    std::multimap<pid_t, pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string stat;
        std::getline(in, stat);
        // The command name may hold anything: the fields after it follow its last ")".
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 1));
        char state = 0;
        long parent = 0;
        if (rest >> state >> parent) out.emplace(pid_t(parent), pid_t(pid));
    }
    ::closedir(dir);
    return out;
}

bool holds_socket(pid_t pid, const std::set<unsigned long>& inodes) {
    const std::string folder = fmt::format("/proc/{}/fd", pid);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool found = false;
    while (const dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[64];
        const auto n = ::readlinkat(::dirfd(dir), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) == 1 && inodes.contains(inode)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

ListenerOwner listener_owner(pid_t pid, std::uint16_t port) {
    const auto inodes = listening_inodes(port);
    if (inodes.empty()) return ListenerOwner::unknown;
    const auto children = children_by_parent();
    std::vector<pid_t> todo{pid};
    std::set<pid_t> seen;
    while (!todo.empty()) {
        const pid_t next = todo.back();
        todo.pop_back();
        if (!seen.insert(next).second) continue;
        if (holds_socket(next, inodes)) return ListenerOwner::held;
        const auto [from, to] = children.equal_range(next);
        for (auto it = from; it != to; ++it)
            todo.push_back(it->second);
    }
    return ListenerOwner::others;
}

}  // namespace klv::tunnel_manager
