#include "remote_desktop/connect/channel/transport.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace klv::remote_connect::transport {

std::string_view path_name(Path path) {
    return path == Path::direct ? "direct" : "relay";
}

Result<std::optional<Bytes>> RecordReader::recv(std::size_t limit,
                                                std::optional<Deadline> deadline) {
    return link_->recv(std::min(limit, kMaxRecord), deadline);
}

Status RecordWriter::send(ByteView record) {
    if (record.size() > kMaxRecord)
        return fail(fmt::format("record too large ({} bytes)", record.size()));
    return link_->send(record);
}

namespace {

Error timed_out() {
    return Error("the transport's wait ran out", std::string(kTimedOutDomain), ETIMEDOUT);
}

// Plain blocking TCP: recv and send on one socket from two threads are safe. The descriptor is
// closed only when both halves are gone, so that no thread ever reads a reused number; close()
// shuts both directions down, which returns a blocked recv or send at once.
class DirectLink final : public Link {
  public:
    explicit DirectLink(int fd) : fd_(fd) {}
    ~DirectLink() override { ::close(fd_); }

    Result<std::optional<Bytes>> recv(std::size_t limit,
                                      std::optional<Deadline> deadline) override {
        std::uint8_t header[4];
        std::size_t got = 0;
        while (got < 4) {
            auto n = read_some(header + got, 4 - got, deadline);
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0) return std::optional<Bytes>();  // an end inside the length is clean
            got += *n;
        }
        const std::uint32_t len = (std::uint32_t{header[0]} << 24) |
                                  (std::uint32_t{header[1]} << 16) |
                                  (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
        if (len == 0 || len > limit) return fail(fmt::format("record length {} out of range", len));
        Bytes record(len);
        got = 0;
        while (got < len) {
            auto n = read_some(record.data() + got, len - got, deadline);
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n == 0)
                return fail(
                    fmt::format("the stream ended inside a record ({} of {} bytes)", got, len));
            got += *n;
        }
        return std::optional<Bytes>(std::move(record));
    }

    Status send(ByteView record) override {
        const std::uint32_t len = static_cast<std::uint32_t>(record.size());
        std::uint8_t header[4] = {
            static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
            static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        iovec parts[2] = {{header, 4}, {const_cast<std::uint8_t*>(record.data()), record.size()}};
        std::size_t first = 0;
        while (first < 2) {
            msghdr msg{};
            msg.msg_iov = parts + first;
            msg.msg_iovlen = 2 - first;
            const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(Error::from_errno("could not write to the peer", errno));
            }
            auto left = static_cast<std::size_t>(n);
            while (first < 2 && left >= parts[first].iov_len) {
                left -= parts[first].iov_len;
                ++first;
            }
            if (first < 2) {
                parts[first].iov_base = static_cast<std::uint8_t*>(parts[first].iov_base) + left;
                parts[first].iov_len -= left;
            }
        }
        return {};
    }

    void shutdown_send() override { ::shutdown(fd_, SHUT_WR); }
    void abort_recv() override { ::shutdown(fd_, SHUT_RD); }
    void close() override { ::shutdown(fd_, SHUT_RDWR); }

  private:
    Result<std::size_t> read_some(std::uint8_t* at, std::size_t want,
                                  std::optional<Deadline> deadline) {
        for (;;) {
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    *deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) return std::unexpected(timed_out());
                pollfd p{fd_, POLLIN, 0};
                const int r =
                    ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
                if (r < 0 && errno != EINTR)
                    return std::unexpected(Error::from_errno("could not wait for the peer", errno));
                if (r <= 0) continue;
            }
            const ssize_t n = ::recv(fd_, at, want, 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("could not read from the peer", errno));
        }
    }

    int fd_;
};

}  // namespace

Result<Transport> tcp_transport(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(Error::from_errno("could not turn off Nagle's algorithm", e));
    }
    return Transport(std::make_shared<DirectLink>(fd), Path::direct);
}

bool is_candidate(in_addr address) {
    const std::uint32_t a = ntohl(address.s_addr);
    const unsigned o1 = a >> 24;
    const unsigned o2 = (a >> 16) & 0xFF;
    return o1 == 10 || (o1 == 172 && o2 >= 16 && o2 <= 31) || (o1 == 192 && o2 == 168) ||
           (o1 == 100 && o2 >= 64 && o2 <= 127);
}

std::optional<sockaddr_in> parse_candidate(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string host(text.substr(0, colon));
    const std::string_view port_text = text.substr(colon + 1);
    in_addr address{};
    // inet_pton takes exactly four dotted decimal parts, so an IPv6 address never passes.
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
        port > 65535)
        return std::nullopt;
    if (!is_candidate(address)) return std::nullopt;
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_addr = address;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    return out;
}

std::vector<in_addr> candidate_addresses(std::span<const in_addr> interfaces) {
    std::vector<std::uint32_t> picked;
    for (const auto& a : interfaces) {
        if ((ntohl(a.s_addr) >> 24) == 127 || !is_candidate(a)) continue;
        picked.push_back(ntohl(a.s_addr));
    }
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    if (picked.size() > kMaxOfferedCandidates) picked.resize(kMaxOfferedCandidates);
    std::vector<in_addr> out;
    for (auto v : picked)
        out.push_back(in_addr{htonl(v)});
    return out;
}

std::vector<std::string> host_candidates(std::uint16_t port) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {};
    std::vector<in_addr> all;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next)
        if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET)
            all.push_back(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr);
    ::freeifaddrs(list);
    std::vector<std::string> out;
    for (const auto& a : candidate_addresses(all)) {
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &a, text, sizeof text);
        out.push_back(fmt::format("{}:{}", text, port));
    }
    return out;
}

}  // namespace klv::remote_connect::transport
