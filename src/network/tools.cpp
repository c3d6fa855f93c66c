#include "network/tools.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/utf8.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::commands::network {
namespace {

bool host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '%' ||
           c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
}

std::string_view without_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        return host.substr(1, host.size() - 2);
    return host;
}

std::string errno_text(int code) {
    char buf[256];
    return std::string(::strerror_r(code, buf, sizeof buf));
}

}  // namespace

std::string SocketAddress::ip_text() const {
    char out[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, ip.data(), out, sizeof out);
    return out;
}

std::string SocketAddress::text() const {
    if (family == AF_INET6) return "[" + ip_text() + "]:" + std::to_string(port);
    return ip_text() + ":" + std::to_string(port);
}

sockaddr_storage SocketAddress::to_sockaddr(socklen_t& length) const {
    sockaddr_storage s{};
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        std::memcpy(&a->sin_addr, ip.data(), 4);
        length = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        a->sin6_flowinfo = flowinfo;
        a->sin6_scope_id = scope_id;
        std::memcpy(&a->sin6_addr, ip.data(), 16);
        length = sizeof(sockaddr_in6);
    }
    return s;
}

std::expected<std::string, DomainError> validate_host(std::string_view host) {
    const std::string_view trimmed = utf8::trim(host);
    if (trimmed.empty() || trimmed.size() > 253 ||
        !std::all_of(trimmed.begin(), trimmed.end(), host_char))
        return std::unexpected(DomainError::validation("host", kHostMessage));
    return std::string(trimmed);
}

std::expected<std::string, DomainError> tool_host(std::string_view host) {
    auto valid = validate_host(host);
    if (!valid) return valid;
    if (valid->starts_with('-'))
        return std::unexpected(DomainError::validation("host", kLeadingDashMessage));
    return std::string(without_brackets(*valid));
}

std::expected<std::vector<SocketAddress>, DomainError> resolve(std::string_view host,
                                                               std::uint16_t port) {
    if (port == 0) return std::unexpected(DomainError::validation("port", kPortMessage));
    auto valid = validate_host(host);
    if (!valid) return std::unexpected(std::move(valid.error()));
    const std::string name(without_brackets(*valid));
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        const std::string why = rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc);
        return std::unexpected(DomainError::remote("DNS lookup failed: " + why));
    }
    std::vector<SocketAddress> out;
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        SocketAddress s;
        if (a->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            s.family = AF_INET;
            std::memcpy(s.ip.data(), &in->sin_addr, 4);
            s.port = ntohs(in->sin_port);
        } else if (a->ai_family == AF_INET6) {
            const auto* in = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            s.family = AF_INET6;
            std::memcpy(s.ip.data(), &in->sin6_addr, 16);
            s.port = ntohs(in->sin6_port);
            s.flowinfo = in->sin6_flowinfo;
            s.scope_id = in->sin6_scope_id;
        } else {
            continue;
        }
        out.push_back(s);
    }
    ::freeaddrinfo(found);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.empty())
        return std::unexpected(DomainError::remote("DNS lookup returned no addresses"));
    return out;
}

std::expected<void, std::string> connect_once(const SocketAddress& address, int timeout_ms) {
    const int fd = ::socket(address.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text(errno));
    socklen_t length = 0;
    const sockaddr_storage target = address.to_sockaddr(length);
    int error = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), length) != 0) {
        if (errno != EINPROGRESS) {
            error = errno;
        } else {
            const auto deadline =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count();
                if (left <= 0) {
                    error = ETIMEDOUT;
                    break;
                }
                pollfd p{fd, POLLOUT, 0};
                const int r = ::poll(&p, 1, static_cast<int>(left));
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) {
                    error = errno;
                    break;
                }
                if (r == 0) continue;
                socklen_t len = sizeof error;
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
                break;
            }
        }
    }
    ::close(fd);
    if (error != 0) return std::unexpected(errno_text(error));
    return {};
}

std::expected<network_tools::TcpProbeResult, DomainError> tcp_probe(std::string_view host,
                                                                    std::uint16_t port) {
    auto valid = validate_host(host);
    if (!valid) return std::unexpected(std::move(valid.error()));
    auto addresses = resolve(*valid, port);
    if (!addresses) return std::unexpected(std::move(addresses.error()));
    network_tools::TcpProbeResult result;
    result.host = *valid;
    result.port = port;
    using clock = std::chrono::steady_clock;
    constexpr auto budget = std::chrono::milliseconds(4000);
    const auto start = clock::now();
    std::optional<std::string> last_error;
    const std::size_t n = addresses->size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto passed = clock::now() - start;
        if (passed >= budget) break;
        const auto share = std::chrono::duration_cast<std::chrono::milliseconds>(
            (budget - passed) / static_cast<long>(n - i));
        const auto attempt = clock::now();
        auto connected =
            connect_once((*addresses)[i], static_cast<int>(std::max<long>(share.count(), 1)));
        if (connected) {
            result.reachable = true;
            result.address = (*addresses)[i].text();
            result.latency_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - attempt)
                    .count());
            return result;
        }
        last_error = std::move(connected.error());
    }
    if (last_error) result.error = redaction::redact(*last_error);
    return result;
}

}  // namespace klv::commands::network
