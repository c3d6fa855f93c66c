#include "ssh/askpass_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "base/random.hpp"
#include "base/threads.hpp"

namespace klv::auth_prompt {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kHex[] = "0123456789abcdef";
constexpr int kNameAttempts = 8;

testing::RandomSource& random_source() {
    static testing::RandomSource source;
    return source;
}

void draw(std::span<std::byte> out) {
    if (const auto& source = random_source()) {
        source(out);
        return;
    }
    random_bytes(out);
}

template <class String>
void append_hex(String& text, std::span<const std::byte> bytes) {
    for (const std::byte b : bytes) {
        text += kHex[std::to_integer<unsigned>(b) >> 4];
        text += kHex[std::to_integer<unsigned>(b) & 15];
    }
}

// A fresh folder of ours, never one that existed before: mkdir fails on anything already at the
// name (a planted folder, a link, even a dangling one), and the lstat afterwards refuses a path
// that somebody swapped in between.
Result<fs::path> make_private_folder() {
    std::optional<Error> last;
    for (const fs::path& base : askpass::unix_impl::socket_bases()) {
        for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
            std::byte bytes[12];
            draw(bytes);
            std::string name = "klv-ap-";
            append_hex(name, bytes);
            const fs::path folder = base / name;
            if (folder.native().size() + 2 >= sizeof(sockaddr_un{}.sun_path)) {
                last = Error("the askpass socket path in " + base.string() + " is too long");
                break;
            }
            if (::mkdir(folder.c_str(), 0700) != 0) {
                const int code = errno;
                last =
                    Error::from_errno("cannot make the askpass folder in " + base.string(), code);
                if (code == EEXIST) continue;
                break;
            }
            struct stat st {};
            if (::lstat(folder.c_str(), &st) != 0) {
                last = Error::from_errno("cannot examine the askpass folder", errno);
                continue;
            }
            const bool ours = S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
            if (!ours || (st.st_mode & 077) != 0) {
                if (ours) ::rmdir(folder.c_str());
                last = Error("the askpass folder " + folder.string() + " is not private");
                continue;
            }
            return folder;
        }
    }
    if (!last) last = Error("no folder for the askpass socket");
    return std::unexpected(std::move(*last));
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(std::size_t(n));
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<askpass::RequestKind> kind_of(std::string_view word) {
    using askpass::RequestKind;
    for (const RequestKind k : {RequestKind::Secret, RequestKind::Confirm, RequestKind::Notice})
        if (askpass::kind_word(k) == word) return k;
    return std::nullopt;
}

}  // namespace

Clock::time_point PromptTime::now() const {
    return clock_ ? clock_->now() : Clock::now();
}

void PromptTime::use_clock(const clock::Clock& clock) {
    std::lock_guard lock(mutex_);
    clock_ = &clock;
}

Clock::duration PromptTime::spent() const {
    std::lock_guard lock(mutex_);
    return open_ > 0 ? closed_ + (now() - open_since_) : closed_;
}

void PromptTime::begin() {
    std::lock_guard lock(mutex_);
    if (open_++ == 0) open_since_ = now();
}

void PromptTime::end() {
    std::lock_guard lock(mutex_);
    if (open_ > 0 && --open_ == 0) closed_ += now() - open_since_;
}

class Relay {
  public:
    Relay(fs::path folder, Answerer answer, std::shared_ptr<PromptTime> time)
        : folder_(std::move(folder)),
          endpoint_((folder_ / "s").string()),
          answer_(std::move(answer)),
          time_(std::move(time)) {}
    ~Relay() { stop(); }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    Result<void> start() {
        std::byte bytes[32];
        draw(bytes);
        append_hex(token_, bytes);
        vault_crypto::wipe(bytes, sizeof bytes);

        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listen_fd_ < 0) return std::unexpected(Error::from_errno("askpass socket", errno));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, endpoint_.data(), endpoint_.size());
        if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
            return std::unexpected(Error::from_errno("cannot bind the askpass socket", errno));
        bound_ = true;
        if (::listen(listen_fd_, 16) != 0)
            return std::unexpected(Error::from_errno("cannot listen on the askpass socket", errno));
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) return std::unexpected(Error::from_errno("askpass eventfd", errno));
        auto thread = threads::spawn("askpass-relay", [this] { serve(); });
        if (!thread)
            return std::unexpected(thread.error().context("cannot start the askpass relay"));
        thread_ = std::move(*thread);
        return {};
    }

    void stop() {
        if (wake_fd_ >= 0 && thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
            thread_.join();
        }
        for (int* fd : {&listen_fd_, &wake_fd_}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        if (bound_) ::unlink(endpoint_.c_str());
        bound_ = false;
        if (!folder_.empty()) ::rmdir(folder_.c_str());
        folder_.clear();
        vault_crypto::wipe(token_.data(), token_.size());
    }

    const std::string& endpoint() const { return endpoint_; }
    std::string_view token() const { return token_; }

  private:
    // One connection at a time: `ssh` asks one prompt after another, and a hop's ssh asks while
    // the target's waits for it, so a second client only waits in the backlog.
    void serve() {
        while (true) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
            if ((fds[0].revents & POLLIN) == 0) continue;
            const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            handle(conn);
            ::close(conn);
        }
    }

    // Reads one line within the limit; false on a stop, a time-out, an oversized line or EOF.
    bool read_line(int conn, vault_crypto::SecretString& line) {
        const auto deadline = Clock::now() + kRequestReadLimit;
        char chunk[512];
        while (line.find('\n') == vault_crypto::SecretString::npos) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd fds[2] = {{conn, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, int(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || fds[1].revents != 0) return false;
            const ssize_t n = ::recv(conn, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                vault_crypto::wipe(chunk, sizeof chunk);
                return false;
            }
            line.append(chunk, std::size_t(n));
            if (line.size() > kMaxRequestBytes) break;
        }
        vault_crypto::wipe(chunk, sizeof chunk);
        const auto end = line.find('\n');
        return end != vault_crypto::SecretString::npos && end + 1 == line.size() &&
               line.size() <= kMaxRequestBytes;
    }

    // Any failure returns without a reply: the client takes the closed stream as a decline.
    void handle(int conn) {
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer ||
            peer.uid != ::geteuid())
            return;

        vault_crypto::SecretString line;
        line.reserve(kMaxRequestBytes + 512);
        if (!read_line(conn, line)) return;
        const std::string_view text(line.data(), line.size() - 1);
        const auto first = text.find(' ');
        if (first == std::string_view::npos) return;
        const auto second = text.find(' ', first + 1);
        if (second == std::string_view::npos) return;
        if (!askpass::token_matches(token_, text.substr(0, first))) return;
        const auto kind = kind_of(text.substr(first + 1, second - first - 1));
        if (!kind) return;
        const std::string_view hex = text.substr(second + 1);
        if (hex.size() % 2 != 0) return;
        Request request{*kind, {}};
        request.prompt.reserve(hex.size() / 2);
        for (std::size_t i = 0; i < hex.size(); i += 2) {
            const int hi = hex_value(hex[i]);
            const int lo = hex_value(hex[i + 1]);
            if (hi < 0 || lo < 0) return;
            request.prompt += char(hi << 4 | lo);
        }

        time_->begin();
        Answer answer;
        try {
            answer = answer_(request);
        } catch (...) {
            time_->end();
            return;
        }
        vault_crypto::SecretString reply;
        reply.reserve(kMaxAnswerBytes + 2);
        switch (request.kind) {
            case askpass::RequestKind::Notice:
                reply = "+\n";
                break;
            case askpass::RequestKind::Confirm:
                reply = answer.text ? "+yes\n" : "-\n";
                break;
            case askpass::RequestKind::Secret:
                if (answer.text && answer.text->size() <= kMaxAnswerBytes &&
                    answer.text->find('\n') == vault_crypto::SecretString::npos) {
                    reply = "+";
                    reply += *answer.text;
                    reply += "\n";
                } else {
                    reply = "-\n";
                }
                break;
        }
        answer.text.reset();
        send_all(conn, std::string_view(reply.data(), reply.size()));
        time_->end();
    }

    fs::path folder_;
    std::string endpoint_;
    vault_crypto::SecretString token_;
    Answerer answer_;
    std::shared_ptr<PromptTime> time_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    bool bound_ = false;
    std::thread thread_;
};

AuthGuard::AuthGuard() : prompt_time_(std::make_shared<PromptTime>()) {}
AuthGuard::~AuthGuard() {
    release();
}
AuthGuard::AuthGuard(AuthGuard&& other) noexcept
    : on_release_(std::exchange(other.on_release_, nullptr)),
      relay_(std::move(other.relay_)),
      prompt_time_(std::move(other.prompt_time_)) {}
AuthGuard& AuthGuard::operator=(AuthGuard&& other) noexcept {
    if (this != &other) {
        release();
        on_release_ = std::exchange(other.on_release_, nullptr);
        relay_ = std::move(other.relay_);
        prompt_time_ = std::move(other.prompt_time_);
    }
    return *this;
}

Result<AuthGuard> AuthGuard::start(Answerer answer) {
    auto folder = make_private_folder();
    if (!folder) return std::unexpected(std::move(folder.error()));
    AuthGuard guard;
    auto relay = std::make_unique<Relay>(std::move(*folder), std::move(answer), guard.prompt_time_);
    if (auto started = relay->start(); !started) return std::unexpected(std::move(started.error()));
    guard.relay_ = std::move(relay);
    return guard;
}

std::string AuthGuard::endpoint() const {
    return relay_ ? relay_->endpoint() : std::string();
}
std::string_view AuthGuard::token() const {
    return relay_ ? relay_->token() : std::string_view();
}

void AuthGuard::release() {
    if (auto action = std::exchange(on_release_, nullptr)) action();
    relay_.reset();
}

namespace testing {
void set_random_source(RandomSource source) {
    random_source() = std::move(source);
}
}  // namespace testing

}  // namespace klv::auth_prompt
