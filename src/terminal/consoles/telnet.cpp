#include "terminal/consoles/telnet.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"
#include "base/try.hpp"

namespace klv::telnet {
namespace {

std::atomic<std::int64_t> connect_limit_ms{10'000};
std::atomic<std::int64_t> write_timeout_ms{30'000};

std::uint16_t at_least_one(std::uint16_t value) {
    return value == 0 ? 1 : value;
}

void put(std::string& out, std::uint8_t byte) {
    out.push_back(static_cast<char>(byte));
}

void put_reply(std::string& out, std::uint8_t verb, std::uint8_t option) {
    put(out, IAC);
    put(out, verb);
    put(out, option);
}

// The options the server may perform for us, and those we perform for it.
bool accepted_remote(std::uint8_t o) {
    return o == TRANSMIT_BINARY || o == ECHO || o == SUPPRESS_GO_AHEAD;
}
bool accepted_local(std::uint8_t o) {
    return o == TRANSMIT_BINARY || o == SUPPRESS_GO_AHEAD || o == TERMINAL_TYPE || o == NAWS;
}

std::unexpected<Error> os_error(std::string context, int code = errno) {
    return std::unexpected(Error::from_errno(std::move(context), code));
}

}  // namespace

TelnetProtocol::TelnetProtocol(std::uint16_t cols, std::uint16_t rows)
    : width_(at_least_one(cols)), height_(at_least_one(rows)) {
    local_[NAWS].requested = true;
    local_[TERMINAL_TYPE].requested = true;
    remote_[SUPPRESS_GO_AHEAD].requested = true;
    remote_[ECHO].requested = true;
}

std::string TelnetProtocol::opening() {
    std::string out;
    put_reply(out, WILL, NAWS);
    put_reply(out, WILL, TERMINAL_TYPE);
    put_reply(out, DO, SUPPRESS_GO_AHEAD);
    put_reply(out, DO, ECHO);
    return out;
}

void TelnetProtocol::receive(std::span<const char> bytes, std::string& delivered,
                             std::string& replies) {
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        switch (state_) {
            case State::data:
                if (b == IAC) {
                    state_ = State::iac;
                } else {
                    const bool after_cr = receive_cr_;
                    receive_cr_ = b == '\r';
                    // A NUL after CR only pads the CR, unless the server transmits binary.
                    if (!(b == 0 && after_cr && !remote_[TRANSMIT_BINARY].enabled))
                        put(delivered, b);
                }
                break;
            case State::iac:
                if (b >= WILL && b <= DONT) {
                    verb_ = b;
                    state_ = State::verb;
                } else if (b == SB) {
                    state_ = State::sb_option;
                } else if (b == IAC) {
                    put(delivered, IAC);
                    receive_cr_ = false;
                    state_ = State::data;
                } else {
                    state_ = State::data;
                }
                break;
            case State::verb:
                apply_verb(verb_, b, replies);
                state_ = State::data;
                break;
            case State::sb_option:
                sb_option_ = b;
                sb_buffer_.clear();
                state_ = State::sb_data;
                break;
            case State::sb_data:
                if (b == IAC)
                    state_ = State::sb_iac;
                else if (sb_buffer_.size() < kSubnegotiationLimit)
                    put(sb_buffer_, b);
                break;
            case State::sb_iac:
                if (b == SE) {
                    finish_subnegotiation(replies);
                    sb_buffer_.clear();
                    state_ = State::data;
                } else if (b == IAC) {
                    if (sb_buffer_.size() < kSubnegotiationLimit) put(sb_buffer_, IAC);
                    state_ = State::sb_data;
                } else {
                    sb_buffer_.clear();
                    state_ = State::data;
                }
                break;
        }
    }
}

void TelnetProtocol::apply_verb(std::uint8_t verb, std::uint8_t o, std::string& replies) {
    switch (verb) {
        case WILL:
            if (!accepted_remote(o)) {
                put_reply(replies, DONT, o);
            } else if (!remote_[o].enabled) {
                const bool requested = remote_[o].requested;
                remote_[o] = {.enabled = true, .requested = false};
                if (!requested) put_reply(replies, DO, o);
            }
            break;
        case WONT: {
            const bool was = remote_[o].enabled;
            remote_[o] = {};
            if (was) put_reply(replies, DONT, o);
            break;
        }
        case DO:
            if (!accepted_local(o)) {
                put_reply(replies, WONT, o);
            } else if (!local_[o].enabled) {
                const bool requested = local_[o].requested;
                local_[o] = {.enabled = true, .requested = false};
                if (!requested) put_reply(replies, WILL, o);
                if (o == NAWS) replies += window_size();
            }
            break;
        case DONT: {
            const bool was = local_[o].enabled;
            local_[o] = {};
            if (was) put_reply(replies, WONT, o);
            break;
        }
        default:
            break;
    }
}

void TelnetProtocol::finish_subnegotiation(std::string& replies) {
    if (sb_option_ != TERMINAL_TYPE || sb_buffer_.empty() ||
        static_cast<std::uint8_t>(sb_buffer_.front()) != TTYPE_SEND ||
        !local_[TERMINAL_TYPE].enabled)
        return;
    put(replies, IAC);
    put(replies, SB);
    put(replies, TERMINAL_TYPE);
    put(replies, TTYPE_IS);
    replies += kTerminalType;
    put(replies, IAC);
    put(replies, SE);
}

std::string TelnetProtocol::encode(std::string_view input) {
    const bool binary = local_[TRANSMIT_BINARY].enabled;
    std::string out;
    out.reserve(input.size() + 2);
    for (const char c : input) {
        const bool after_cr_lf = send_cr_;
        send_cr_ = false;
        const auto b = static_cast<std::uint8_t>(c);
        if (b == '\r') {
            out.push_back('\r');
            if (!binary) {
                out.push_back('\n');
                send_cr_ = true;
            }
        } else if (b == '\n') {
            // The CR before it already went out as CR LF.
            if (binary || !after_cr_lf) out.push_back('\n');
        } else if (b == IAC) {
            put(out, IAC);
            put(out, IAC);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

void TelnetProtocol::set_window(std::uint16_t cols, std::uint16_t rows) {
    width_ = at_least_one(cols);
    height_ = at_least_one(rows);
}

std::string TelnetProtocol::window_size() const {
    std::string out;
    if (!local_[NAWS].enabled) return out;
    put(out, IAC);
    put(out, SB);
    put(out, NAWS);
    for (const std::uint16_t value : {width_, height_}) {
        for (const auto byte :
             {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xff)}) {
            put(out, byte);
            if (byte == IAC) put(out, IAC);
        }
    }
    put(out, IAC);
    put(out, SE);
    return out;
}

// The queue toward the server and its thread's state, shared by Shared and the thread.
class Outbox {
  public:
    Outbox(pty::UniqueFd fd, std::chrono::milliseconds write_timeout)
        : fd_(std::move(fd)), write_timeout_(write_timeout) {}

    Status put_reply(std::string_view bytes) {
        std::lock_guard lock(mutex_);
        if (failure_) return fail(*failure_);
        if (replies_.size() + bytes.size() > kReplyLimit) {
            fail_locked(
                fmt::format("the telnet server sent requests faster than it read the answers: "
                            "more than {} KiB of answers waited unread",
                            kReplyLimit / 1024),
                true);
            return fail(*failure_);
        }
        replies_.append(bytes);
        changed_.notify_all();
        return {};
    }

    Status put_input(std::string_view bytes) {
        std::unique_lock lock(mutex_);
        if (failure_) return fail(*failure_);
        input_.append(bytes);
        queued_ += bytes.size();
        const auto mine = queued_;
        changed_.notify_all();
        sent_.wait(lock, [&] { return failure_ || written_ >= mine; });
        if (written_ >= mine) return {};
        return fail(*failure_);
    }

    void put_size(std::string message) {
        std::lock_guard lock(mutex_);
        size_ = std::move(message);
        changed_.notify_all();
    }

    // A failure that ended the connection because the server stopped reading (not a write to
    // a connection that was already closed).
    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex_);
        return reported_ ? failure_ : std::nullopt;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }

    // The thread: each round takes what waits, input first, and writes it.
    void run() {
        std::string input, replies;
        std::optional<std::string> size;
        while (true) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] {
                    return closing_ || failure_ || !input_.empty() || !replies_.empty() || size_;
                });
                if (closing_ || failure_) return;
                std::swap(input, input_);
                std::swap(replies, replies_);
                size = std::exchange(size_, std::nullopt);
            }
            const bool ok =
                write_fully(input) && write_fully(replies) && (!size || write_fully(*size));
            // Typed input may hold a password.
            ::explicit_bzero(input.data(), input.size());
            const auto count = input.size();
            input.clear();
            replies.clear();
            std::lock_guard lock(mutex_);
            if (ok) written_ += count;
            sent_.notify_all();
            if (!ok) return;
        }
    }

  private:
    bool write_fully(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            const int code = errno;
            if (code == EINTR) continue;
            std::lock_guard lock(mutex_);
            if (code == EAGAIN || code == EWOULDBLOCK) {
                const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                    write_timeout_ + std::chrono::milliseconds(500));
                fail_locked(fmt::format("the telnet server has not read anything for {} s",
                                        std::max<std::int64_t>(1, seconds.count())),
                            true);
            } else {
                fail_locked(fmt::format("could not write to the telnet connection: {}",
                                        std::strerror(code)),
                            false);
            }
            return false;
        }
        return true;
    }

    // Under the lock: remembers the first failure and ends the connection both ways, which
    // wakes the reader.
    void fail_locked(std::string why, bool report) {
        if (failure_) return;
        failure_ = std::move(why);
        reported_ = report;
        ::shutdown(fd_.get(), SHUT_RDWR);
        changed_.notify_all();
        sent_.notify_all();
    }

    pty::UniqueFd fd_;
    const std::chrono::milliseconds write_timeout_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable sent_;
    std::string input_;
    std::string replies_;
    std::optional<std::string> size_;
    std::uint64_t queued_ = 0;
    std::uint64_t written_ = 0;
    std::optional<std::string> failure_;
    bool reported_ = false;
    bool closing_ = false;
};

Result<std::shared_ptr<Shared>> Shared::start(pty::UniqueFd write_fd, TelnetProtocol protocol,
                                              std::chrono::milliseconds write_timeout) {
    auto outbox = std::make_shared<Outbox>(std::move(write_fd), write_timeout);
    auto thread = threads::spawn("telnet-out", [outbox] { outbox->run(); });
    if (!thread) return std::unexpected(thread.error().context("cannot start the telnet writer"));
    thread->detach();
    return std::make_shared<Shared>(std::move(outbox), std::move(protocol));
}

Shared::Shared(std::shared_ptr<Outbox> outbox, TelnetProtocol protocol)
    : outbox_(std::move(outbox)), protocol_(std::move(protocol)) {}

Shared::~Shared() {
    outbox_->close();
}

Status Shared::send(std::string_view bytes) {
    if (bytes.empty()) return {};
    return outbox_->put_reply(bytes);
}

Status Shared::send_input(std::string_view bytes) {
    if (bytes.empty()) return {};
    return outbox_->put_input(bytes);
}

void Shared::queue_size(std::string message) {
    outbox_->put_size(std::move(message));
}

std::optional<std::string> Shared::failure() const {
    return outbox_->failure();
}

Result<std::size_t> TelnetReader::read(std::span<char> buffer) {
    while (true) {
        if (taken_ < pending_.size()) {
            const std::size_t n = std::min(buffer.size(), pending_.size() - taken_);
            std::memcpy(buffer.data(), pending_.data() + taken_, n);
            taken_ += n;
            if (taken_ == pending_.size()) {
                pending_.clear();
                taken_ = 0;
            }
            return n;
        }
        char chunk[kReadSize];
        ssize_t got = 0;
        do {
            got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        } while (got < 0 && errno == EINTR);
        if (got <= 0)
            if (auto failed = shared_->failure()) return fail(std::move(*failed));
        if (got < 0) return os_error("could not read from the telnet connection");
        if (got == 0) return 0;
        std::string delivered;
        std::string replies;
        {
            std::lock_guard lock(shared_->protocol_mutex);
            shared_->protocol().receive(std::span<const char>(chunk, static_cast<std::size_t>(got)),
                                        delivered, replies);
        }
        // Queued, never waited for: a server that does not read must not stop its own output.
        (void)shared_->send(replies);
        pending_ = std::move(delivered);
        taken_ = 0;
    }
}

Status TelnetWriter::write_all(std::string_view bytes) {
    std::string wire;
    {
        std::lock_guard lock(shared_->protocol_mutex);
        wire = shared_->protocol().encode(bytes);
    }
    auto sent = shared_->send_input(wire);
    // Typed input may hold a password.
    ::explicit_bzero(wire.data(), wire.size());
    return sent;
}

Status TelnetControl::resize(std::uint16_t cols, std::uint16_t rows) {
    std::string message;
    {
        std::lock_guard lock(shared_->protocol_mutex);
        shared_->protocol().set_window(cols, rows);
        message = shared_->protocol().window_size();
    }
    if (message.empty()) return {};
    shared_->queue_size(std::move(message));
    return {};
}

void TelnetControl::shutdown() {
    ::shutdown(fd_.get(), SHUT_RDWR);
}

namespace {

// A connected, blocking socket, or the text of the error of this attempt.
std::variant<pty::UniqueFd, std::string> connect_one(const addrinfo& a) {
    pty::UniqueFd fd(
        ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol));
    if (!fd) return std::string(std::strerror(errno));
    int error = 0;
    if (::connect(fd.get(), a.ai_addr, a.ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(connect_limit_ms.load());
            pollfd p{fd.get(), POLLOUT, 0};
            int ready = 0;
            while (true) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    ready = 0;
                    break;
                }
                ready = ::poll(&p, 1, static_cast<int>(left.count()));
                if (ready >= 0 || errno != EINTR) break;
            }
            if (ready < 0) {
                error = errno;
            } else if (ready == 0) {
                error = ETIMEDOUT;
            } else {
                socklen_t size = sizeof error;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
            }
        }
    }
    if (error != 0) return std::string(std::strerror(error));
    // The reader blocks in recv; the write time-out bounds the writer.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0)
        return std::string(std::strerror(errno));
    return fd;
}

Status set_up(int fd) {
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
        return os_error("could not switch off Nagle's algorithm on the telnet connection");
    const auto ms = write_timeout_ms.load();
    const timeval limit{.tv_sec = static_cast<time_t>(ms / 1000),
                        .tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return os_error("could not set the write time-out of the telnet connection");
    // Keep-alive only helps to notice a dead peer; a connection without it still works.
    const int idle = 30;
    const int interval = 10;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0) {
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    }
    return {};
}

Result<pty::UniqueFd> duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return os_error("could not duplicate the telnet connection");
    return pty::UniqueFd(copy);
}

}  // namespace

Result<Connection> open(const std::string& host, std::uint16_t port, std::uint16_t cols,
                        std::uint16_t rows) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        const std::string cause = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
        startup_report::warn(fmt::format("telnet: could not resolve {}: {}", host, cause));
        return fail("could not resolve " + host);
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
    if (!found) return fail(host + " did not resolve to any address");

    pty::UniqueFd socket;
    std::string last_error;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        auto attempt = connect_one(*a);
        if (auto* fd = std::get_if<pty::UniqueFd>(&attempt)) {
            socket = std::move(*fd);
            break;
        }
        last_error = std::get<std::string>(attempt);
    }
    if (!socket)
        return fail(
            fmt::format("could not connect to {}:{} over Telnet: {}", host, port, last_error));

    KLV_TRY(set_up(socket.get()));
    auto shared =
        KLV_TRY(Shared::start(KLV_TRY(duplicate(socket.get())), TelnetProtocol(cols, rows),
                              std::chrono::milliseconds(write_timeout_ms.load())));
    KLV_TRY(shared->send(TelnetProtocol::opening()));
    auto control_fd = KLV_TRY(duplicate(socket.get()));
    Connection connection;
    connection.reader = std::make_unique<TelnetReader>(std::move(socket), shared);
    connection.writer = std::make_unique<TelnetWriter>(shared);
    connection.control = std::make_unique<TelnetControl>(std::move(control_fd), shared);
    return connection;
}

namespace testing {
void set_connect_limit(std::chrono::milliseconds limit) {
    connect_limit_ms = limit.count();
}
void set_write_timeout(std::chrono::milliseconds limit) {
    write_timeout_ms = limit.count();
}
}  // namespace testing

}  // namespace klv::telnet
