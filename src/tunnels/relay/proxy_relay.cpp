#include "tunnels/relay/proxy_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "base/base64.hpp"
#include "base/threads.hpp"
#include "base/utf8.hpp"
#include "inventory/host_identity/target.hpp"

namespace klv::proxy_tunnel {
namespace {

constexpr std::string_view kNeedsAuth =
    "requires authentication; set a user name and password for it";
constexpr std::string_view kNotSocks = "did not answer as a SOCKS5 proxy";
constexpr std::string_view kRejected = "rejected the user name or password";
// The longest outside text (a proxy's status line, an argument) that a message echoes.
constexpr std::size_t kMaxEchoedChars = 200;

// Overwrites the whole buffer, also the bytes past the end that a short string may keep.
void wipe(std::string& s) {
    s.resize(s.capacity());
    ::explicit_bzero(s.data(), s.size());
    s.clear();
}
void wipe(std::vector<std::uint8_t>& v) {
    if (!v.empty()) ::explicit_bzero(v.data(), v.size());
    v.clear();
}

// Wipes a string on every way out of a scope.
class WipeGuard {
  public:
    WipeGuard() = default;
    ~WipeGuard() {
        if (target_ != nullptr) wipe(*target_);
    }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;
    void watch(std::string* target) { target_ = target; }

  private:
    std::string* target_ = nullptr;
};

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = o.release();
        }
        return *this;
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

std::optional<std::uint16_t> parse_u16(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError{errno, false});
        if (n == 0) return std::unexpected(IoError{0, true});
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}
std::expected<void, IoError> write_all(int fd, std::string_view data) {
    return write_all(fd,
                     std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

std::expected<void, IoError> read_exact(int fd, std::span<std::uint8_t> data) {
    while (!data.empty()) {
        const ssize_t n = ::recv(fd, data.data(), data.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(IoError{errno, false});
        if (n == 0) return std::unexpected(IoError{0, true});
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

std::unexpected<std::string> io_fail(const IoError& e) {
    return std::unexpected(io_error(e));
}

std::string_view socks5_reply_text(std::uint8_t code) {
    switch (code) {
        case 1:
            return "general failure";
        case 2:
            return "not allowed by the proxy's rules";
        case 3:
            return "network is unreachable";
        case 4:
            return "host is unreachable";
        case 5:
            return "connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "CONNECT is not supported";
        case 8:
            return "address type not supported";
        default:
            return "unknown error";
    }
}

// Outside text as a message may echo it onto the standard error of `ssh`: without control
// characters (U+0000-001F, U+007F-009F), which a terminal would obey, and at most 200 characters.
std::string echoed(std::string_view line) {
    std::string out;
    std::size_t chars = 0;
    for (std::size_t i = 0; i < line.size() && chars < kMaxEchoedChars;) {
        const auto b0 = static_cast<std::uint8_t>(line[i]);
        const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        const std::string_view ch = line.substr(i, len);
        i += len;
        const bool c0 = b0 < 0x20 || b0 == 0x7F;
        // U+0080-009F are encoded as C2 80 .. C2 9F.
        const bool c1 = len == 2 && b0 == 0xC2 && static_cast<std::uint8_t>(ch[1]) <= 0x9F;
        if (c0 || c1) continue;
        out.append(ch);
        ++chars;
    }
    return out;
}

bool set_timeouts(int fd, std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 &&
           ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

// Connects with a time limit; the result is the connected socket or the errno of the failure.
std::expected<Fd, int> connect_with_timeout(const addrinfo& ai, std::chrono::milliseconds limit) {
    Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol));
    if (fd.get() < 0) return std::unexpected(errno);
    if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(errno);
        pollfd p{fd.get(), POLLOUT, 0};
        int rc = 0;
        do {
            rc = ::poll(&p, 1, static_cast<int>(limit.count()));
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) return std::unexpected(errno);
        if (rc == 0) return std::unexpected(ETIMEDOUT);
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            return std::unexpected(errno);
        if (err != 0) return std::unexpected(err);
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return std::unexpected(errno);
    return fd;
}

std::expected<Fd, std::string> connect_proxy(const SshProxy& proxy, const std::string& d,
                                             std::chrono::milliseconds limit) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string port = std::to_string(proxy.port);
    const int rc = ::getaddrinfo(proxy.host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
        const std::string why = rc == EAI_SYSTEM ? ::strerror(errno) : ::gai_strerror(rc);
        return std::unexpected(fmt::format("cannot resolve the {}: {}", d, why));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);
    if (list == nullptr) return std::unexpected(fmt::format("the {} has no address", d));
    int last = 0;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_with_timeout(*ai, limit);
        if (fd) return std::move(*fd);
        last = fd.error();
    }
    return std::unexpected(fmt::format("cannot connect to the {}: {}", d, ::strerror(last)));
}

}  // namespace

bool requested(const std::vector<std::string>& args) {
    return (args.size() == 6 || args.size() == 7) && args[0] == kFlag;
}

std::expected<Request, std::string> parse_request(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (!klv::utf8::is_valid(a))
            return std::unexpected("the proxy arguments are not valid text");
    Request r;
    if (args[1] == "socks5")
        r.proxy.kind = ProxyKind::socks5;
    else if (args[1] == "http")
        r.proxy.kind = ProxyKind::http;
    else
        return std::unexpected("unknown proxy kind");
    r.proxy.host = args[2];
    const auto proxy_port = parse_u16(args[3]);
    if (!proxy_port) return std::unexpected(fmt::format("invalid port {}", echoed(args[3])));
    const auto target_port = parse_u16(args[5]);
    if (!target_port) return std::unexpected(fmt::format("invalid port {}", echoed(args[5])));
    r.proxy.port = *proxy_port;
    r.target_host = args[4];
    r.target_port = *target_port;
    if (args.size() == 7) r.proxy.username = args[6];
    return r;
}

std::string authority(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

std::string io_error(const IoError& error) {
    if (error.eof) return "closed the connection during the handshake";
    if (error.code == EAGAIN || error.code == EWOULDBLOCK || error.code == ETIMEDOUT)
        return "did not answer in time";
    return fmt::format("failed during the handshake: {}", ::strerror(error.code));
}

std::expected<void, std::string> socks5_authenticate(int fd, std::string_view username,
                                                     std::string_view password) {
    if (username.size() >= 256 || password.size() >= 256)
        return std::unexpected("cannot carry a user name or password longer than 255 bytes");
    if (username.empty() || password.empty())
        return std::unexpected("needs both a user name and a password");
    std::vector<std::uint8_t> msg;
    msg.reserve(3 + username.size() + password.size());
    msg.push_back(0x01);
    msg.push_back(static_cast<std::uint8_t>(username.size()));
    msg.insert(msg.end(), username.begin(), username.end());
    msg.push_back(static_cast<std::uint8_t>(password.size()));
    msg.insert(msg.end(), password.begin(), password.end());
    auto sent = write_all(fd, msg);
    wipe(msg);
    if (!sent) return io_fail(sent.error());
    std::array<std::uint8_t, 2> reply{};
    if (auto r = read_exact(fd, reply); !r) return io_fail(r.error());
    if (reply[1] != 0x00) return std::unexpected(std::string(kRejected));
    return {};
}

std::expected<void, std::string> socks5_connect(int fd, std::string_view host, std::uint16_t port,
                                                const std::optional<Credentials>& credentials) {
    const std::array<std::uint8_t, 3> plain{0x05, 0x01, 0x00};
    const std::array<std::uint8_t, 4> with_user{0x05, 0x02, 0x00, 0x02};
    auto greeting = credentials ? std::span<const std::uint8_t>(with_user)
                                : std::span<const std::uint8_t>(plain);
    if (auto r = write_all(fd, greeting); !r) return io_fail(r.error());
    std::array<std::uint8_t, 2> choice{};
    if (auto r = read_exact(fd, choice); !r) return io_fail(r.error());
    if (choice[0] != 0x05) return std::unexpected(std::string(kNotSocks));
    if (choice[1] == 0x02) {
        if (!credentials) return std::unexpected(std::string(kNeedsAuth));
        if (auto r = socks5_authenticate(fd, credentials->username, credentials->password); !r)
            return r;
    } else if (choice[1] != 0x00) {
        if (!credentials) return std::unexpected(std::string(kNeedsAuth));
        return std::unexpected("accepts none of the offered authentication methods");
    }

    // Version, CONNECT, reserved, address type, at most 1 + 255 address bytes, port.
    std::array<std::uint8_t, 4 + 1 + 255 + 2> buf{0x05, 0x01, 0x00};
    std::size_t len = 3;
    const auto put = [&](const void* data, std::size_t n) {
        std::memcpy(buf.data() + len, data, n);
        len += n;
    };
    const std::string host_z(host);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host_z.c_str(), &v4) == 1) {
        buf[len++] = 0x01;
        put(&v4, 4);
    } else if (::inet_pton(AF_INET6, host_z.c_str(), &v6) == 1) {
        buf[len++] = 0x04;
        put(&v6, 16);
    } else {
        if (host.size() > 255)
            return std::unexpected("cannot carry a host name longer than 255 bytes");
        buf[len++] = 0x03;
        buf[len++] = static_cast<std::uint8_t>(host.size());
        put(host.data(), host.size());
    }
    buf[len++] = static_cast<std::uint8_t>(port >> 8);
    buf[len++] = static_cast<std::uint8_t>(port & 0xFF);
    const std::span<const std::uint8_t> request(buf.data(), len);
    if (auto r = write_all(fd, request); !r) return io_fail(r.error());

    std::array<std::uint8_t, 4> head{};
    if (auto r = read_exact(fd, head); !r) return io_fail(r.error());
    if (head[0] != 0x05) return std::unexpected(std::string(kNotSocks));
    if (head[1] != 0x00)
        return std::unexpected(fmt::format("could not connect to {}: {}", authority(host, port),
                                           socks5_reply_text(head[1])));
    std::size_t skip = 0;
    switch (head[3]) {
        case 0x01:
            skip = 6;
            break;
        case 0x04:
            skip = 18;
            break;
        case 0x03: {
            std::array<std::uint8_t, 1> len{};
            if (auto r = read_exact(fd, len); !r) return io_fail(r.error());
            skip = static_cast<std::size_t>(len[0]) + 2;
            break;
        }
        default:
            return std::unexpected("sent a malformed reply");
    }
    std::vector<std::uint8_t> bound(skip);
    if (auto r = read_exact(fd, bound); !r) return io_fail(r.error());
    return {};
}

std::expected<void, std::string> http_connect(int fd, std::string_view host, std::uint16_t port,
                                              const std::optional<Credentials>& credentials) {
    const std::string a = authority(host, port);
    std::string head;
    if (credentials) {
        std::string user_pass;
        user_pass.reserve(credentials->username.size() + 1 + credentials->password.size());
        user_pass.append(credentials->username);
        user_pass += ':';
        user_pass.append(credentials->password);
        // base64::encode reserves its buffer once, so no partial copy of the credentials is left in
        // freed memory.
        std::string encoded = base64::encode(
            reinterpret_cast<const std::uint8_t*>(user_pass.data()), user_pass.size(), true);
        wipe(user_pass);
        static constexpr std::string_view kAuth = "Proxy-Authorization: Basic ";
        head.reserve(2 * a.size() + 40 + kAuth.size() + encoded.size() + 4);
        head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", a);
        head.append(kAuth);
        head.append(encoded);
        head.append("\r\n\r\n");
        wipe(encoded);
    } else {
        head = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n\r\n", a);
    }
    auto sent = write_all(fd, head);
    wipe(head);
    if (!sent) return io_fail(sent.error());

    std::string response;
    bool ended = false;
    while (response.size() < kMaxHttpHeadBytes) {
        std::array<std::uint8_t, 1> byte{};
        if (auto r = read_exact(fd, byte); !r) return io_fail(r.error());
        response += static_cast<char>(byte[0]);
        if (response.ends_with("\r\n\r\n") || response.ends_with("\n\n")) {
            ended = true;
            break;
        }
    }
    if (!ended) return std::unexpected("sent a response head that is too long");
    const std::string text = klv::utf8::to_lossy(response);
    std::string_view line = std::string_view(text).substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("HTTP/1.")) return std::unexpected("did not answer as an HTTP proxy");
    std::optional<std::uint16_t> status;
    {
        // The second word separated by white space.
        std::size_t i = 0;
        auto space = [](char c) {
            return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
        };
        for (int word = 0; word < 2 && i < line.size(); ++word) {
            while (i < line.size() && space(line[i]))
                ++i;
            const std::size_t start = i;
            while (i < line.size() && !space(line[i]))
                ++i;
            if (word == 1 && start < i) status = parse_u16(line.substr(start, i - start));
        }
    }
    if (status && *status >= 200 && *status <= 299) return {};
    if (status && *status == 407)
        return std::unexpected(credentials ? std::string(kRejected) : std::string(kNeedsAuth));
    return std::unexpected(fmt::format("refused to connect to {}: {}", a, echoed(line)));
}

std::expected<void, std::string> relay(int in_fd, int out_fd, int conn_fd) {
    Fd writer(::fcntl(conn_fd, F_DUPFD_CLOEXEC, 0));
    if (writer.get() < 0) return std::unexpected(std::string(::strerror(errno)));
    const int to_conn = writer.release();
    auto thread = threads::spawn("proxy-stdin", [in_fd, to_conn] {
        std::vector<std::uint8_t> buf(kRelayBufferBytes);
        for (;;) {
            const ssize_t n = ::read(in_fd, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (!write_all(to_conn, std::span(buf.data(), static_cast<std::size_t>(n)))) break;
        }
        ::shutdown(to_conn, SHUT_WR);
        ::close(to_conn);
    });
    if (!thread) {
        ::close(to_conn);
        return std::unexpected(thread.error().display());
    }
    thread->detach();

    std::vector<std::uint8_t> buf(kRelayBufferBytes);
    for (;;) {
        const ssize_t n = ::recv(conn_fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (errno == EPIPE) return {};
            return std::unexpected(std::string(::strerror(errno)));
        }
        if (n == 0) return {};
        std::span<const std::uint8_t> rest(buf.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const ssize_t w = ::write(out_fd, rest.data(), rest.size());
            if (w < 0 && errno == EINTR) continue;
            if (w < 0 && errno == EPIPE) return {};
            if (w <= 0) return std::unexpected(std::string(::strerror(w < 0 ? errno : EIO)));
            rest = rest.subspan(static_cast<std::size_t>(w));
        }
    }
}

std::expected<void, std::string> run(const Request& request,
                                     const vault::platform::SecretReader& lookup, int in_fd,
                                     int out_fd, std::chrono::milliseconds timeout) {
    const SshProxy& proxy = request.proxy;
    if (auto why = proxy.validate()) return std::unexpected(*why);
    if (auto why = host_identity::validate_target(request.target_host, request.target_port))
        return std::unexpected(*why);
    const std::string d = proxy.describe();

    Result<std::optional<std::string>> found;
    WipeGuard guard;
    std::string_view password;
    if (const auto ref = proxy.secret_ref()) {
        found = lookup(*ref);
        if (!found)
            return std::unexpected(
                fmt::format("cannot read the password of the {} from the OS keyring: {}", d,
                            found.error().display()));
        if (!*found)
            return std::unexpected(fmt::format(
                "no password for the {} is stored on this device; enter it in the server's SSH "
                "options",
                d));
        guard.watch(&**found);
        password = **found;
    }

    auto conn = connect_proxy(proxy, d, timeout);
    if (!conn) return std::unexpected(conn.error());
    const int fd = conn->get();
    if (!set_timeouts(fd, timeout))
        return std::unexpected(
            fmt::format("cannot use the connection to the {}: {}", d, ::strerror(errno)));

    std::optional<Credentials> credentials;
    if (proxy.username) credentials = Credentials{*proxy.username, password};
    const auto shaken =
        proxy.kind == ProxyKind::http
            ? http_connect(fd, request.target_host, request.target_port, credentials)
            : socks5_connect(fd, request.target_host, request.target_port, credentials);
    // The password is not needed once the handshake is over; the relay may run for hours.
    credentials.reset();
    if (found && *found) wipe(**found);
    if (!shaken) return std::unexpected(fmt::format("the {} {}", d, shaken.error()));

    if (!set_timeouts(fd, std::chrono::milliseconds(0)))
        return std::unexpected(
            fmt::format("cannot use the connection to the {}: {}", d, ::strerror(errno)));
    const int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (auto r = relay(in_fd, out_fd, fd); !r)
        return std::unexpected(
            fmt::format("the connection through the {} ended: {}", d, r.error()));
    return {};
}

std::optional<int> run_if_requested(int argc, char** argv,
                                    const vault::platform::SecretReader& lookup) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (!requested(args)) return std::nullopt;
    // The relay's peers may go away at any moment; that must end it with a code, not a signal.
    ::signal(SIGPIPE, SIG_IGN);
    auto request = parse_request(args);
    std::expected<void, std::string> outcome =
        request ? run(*request, lookup, STDIN_FILENO, STDOUT_FILENO)
                : std::expected<void, std::string>(std::unexpected(request.error()));
    if (outcome) return 0;
    // This role has no log; its standard error is that of the `ssh` that started it.
    const std::string line = fmt::format("Kelvantrim proxy: {}\n", outcome.error());
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 1;
}

}  // namespace klv::proxy_tunnel
