#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/startup_report/startup_report.hpp"
#include "base/app_info.hpp"
#include "base/dirs.hpp"
#include "base/threads.hpp"
#include "base/unique_fd.hpp"

namespace klv::shell::single_instance {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxMessage = 1u << 20;
constexpr std::chrono::milliseconds kPeerTimeout{2000};

Result<sockaddr_un> address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.native().size() >= sizeof(addr.sun_path)) {
        return fail(fmt::format("the socket path {} is too long", path.string()));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
    return addr;
}

Status private_folder(const std::filesystem::path& dir) {
    std::error_code ignored;  // a missing parent is reported by mkdir
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ignored);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(Error::from_errno(fmt::format("creating {}", dir.string()), errno));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        return std::unexpected(Error::from_errno(fmt::format("reading {}", dir.string()), errno));
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        return fail(fmt::format("{} is not a folder of this user", dir.string()));
    }
    if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(
            Error::from_errno(fmt::format("protecting {}", dir.string()), errno));
    }
    return {};
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int milliseconds_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads until the peer closes its side or a line feed ends the message, until the deadline.
Result<std::string> read_message(int fd, Clock::time_point deadline) {
    std::string data;
    char buffer[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, milliseconds_left(deadline));
        if (ready == 0) return fail("the peer went silent");
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_errno("waiting for the peer", errno));
        }
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::from_errno("reading from the peer", errno));
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > kMaxMessage) return fail("the peer's message is too long");
        if (auto nl = data.find('\n'); nl != std::string::npos) {
            data.resize(nl);
            return data;
        }
    }
}

// Hands the launch to the instance that holds the lock, waiting up to `wait` for it to take the
// connection and answer.
Result<Forwarded> forward(const std::filesystem::path& socket, const Launch& launch,
                          std::chrono::milliseconds wait) {
    auto addr = address(socket);
    if (!addr) return std::unexpected(addr.error());
    nlohmann::json message{{"args", launch.args}, {"cwd", launch.working_dir.string()}};
    std::string text =
        message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    const auto deadline = Clock::now() + wait;
    // The running instance may still be binding its socket, or its queue of connections may be
    // full: try until the deadline. The connection is non-blocking, as a full queue would block.
    Error last("the running instance did not answer");
    for (;;) {
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (fd.get() < 0) return std::unexpected(Error::from_errno("creating a socket", errno));
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) == 0) {
            // Blocking again, with the time that is left for sending the launch.
            const int flags = ::fcntl(fd.get(), F_GETFL);
            const int left = std::max(1, milliseconds_left(deadline));
            timeval tv{left / 1000, (left % 1000) * 1000};
            if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0 ||
                ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
                return std::unexpected(Error::from_errno("preparing the connection", errno));
            if (!write_all(fd.get(), text)) {
                return std::unexpected(Error::from_errno("forwarding the launch", errno));
            }
            auto answer = read_message(fd.get(), deadline);
            if (!answer) return std::unexpected(answer.error().context("forwarding the launch"));
            if (*answer != "ok") return fail("the running instance refused the launch");
            return Forwarded{};
        }
        last = Error::from_errno(fmt::format("connecting to {}", socket.string()), errno);
        if (milliseconds_left(deadline) <= 20) return std::unexpected(last);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

struct Guard::Impl {
    UniqueFd lock;
    UniqueFd data_lock;
    UniqueFd listener;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::filesystem::path socket;
    OnLaunch on_launch;
    std::thread thread;

    void serve_one(int client) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            cred.uid != ::getuid()) {
            startup_report::warn("single instance: refused a launch from another user");
            return;
        }
        auto text = read_message(client, Clock::now() + kPeerTimeout);
        if (!text) {
            startup_report::warn(fmt::format("single instance: {}", text.error().display()));
            return;
        }
        auto message = nlohmann::json::parse(*text, nullptr, false);
        Launch launch;
        if (!message.is_object() || !message.contains("args") || !message["args"].is_array() ||
            !message.contains("cwd") || !message["cwd"].is_string()) {
            startup_report::warn("single instance: a launch sent an unreadable message");
            return;
        }
        for (const auto& arg : message["args"]) {
            if (arg.is_string()) launch.args.push_back(arg.get<std::string>());
        }
        launch.working_dir = message["cwd"].get<std::string>();
        write_all(client, "ok\n");
        if (on_launch) on_launch(std::move(launch));
    }

    void loop() {
        for (;;) {
            pollfd fds[2] = {{listener.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                startup_report::warn(
                    fmt::format("single instance: poll failed: {}", std::strerror(errno)));
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (client.get() >= 0) serve_one(client.get());
            }
        }
    }
};

Guard::Guard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Guard::~Guard() {
    char byte = 1;
    if (::write(impl_->wake_write.get(), &byte, 1) < 0) {
        // The pipe is ours and empty; a failed write leaves the thread waiting, so detach.
        impl_->thread.detach();
    }
    if (impl_->thread.joinable()) impl_->thread.join();
    ::unlink(impl_->socket.c_str());
}

const std::filesystem::path& Guard::socket_path() const {
    return impl_->socket;
}

Result<std::filesystem::path> folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        return std::filesystem::path(runtime) / std::string(app_info::kAppId);
    // Without a runtime folder the lock lives in the private data folder, so that a later start
    // in the same session still finds the running one.
    auto data = dirs::app_data();
    if (!data) return fail("neither XDG_RUNTIME_DIR nor the user's data folder is known");
    return *data / "instance";
}

Result<std::filesystem::path> data_lock_folder() {
    auto data = dirs::app_data();
    if (!data) return fail("the user's data folder is not known");
    return *data / "instance";
}

Result<std::variant<std::unique_ptr<Guard>, Forwarded, Unanswered, Elsewhere>> acquire(
    const Launch& launch, OnLaunch on_launch, std::filesystem::path dir,
    std::chrono::milliseconds answer_wait, std::filesystem::path data_dir) {
    if (dir.empty()) {
        auto found = folder();
        if (!found) return std::unexpected(found.error());
        dir = *found;
        if (data_dir.empty()) {
            auto data = data_lock_folder();
            if (!data) return std::unexpected(data.error());
            data_dir = *data;
        }
    }
    if (auto made = private_folder(dir); !made) return std::unexpected(made.error());
    auto impl = std::make_unique<Guard::Impl>();
    impl->socket = dir / "instance.sock";
    impl->on_launch = std::move(on_launch);
    std::filesystem::path lock_path = dir / "instance.lock";
    impl->lock =
        UniqueFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (impl->lock.get() < 0) {
        return std::unexpected(
            Error::from_errno(fmt::format("opening {}", lock_path.string()), errno));
    }
    // The lock decides who runs: it is released only when the running instance ends, however
    // it ends, so a socket left behind by a crash never blocks the next start.
    if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) {
            return std::unexpected(Error::from_errno("locking the instance file", errno));
        }
        // A live instance holds the lock: it gets the launch, and no second one ever starts.
        auto forwarded = forward(impl->socket, launch, answer_wait);
        if (!forwarded) return Unanswered{std::move(forwarded.error())};
        return *forwarded;
    }
    // The data folder's own lock, taken by every instance of this data folder: one started with
    // another runtime folder holds it without holding the lock above.
    if (!data_dir.empty()) {
        if (auto made = private_folder(data_dir); !made) return std::unexpected(made.error());
        const std::filesystem::path data_lock = data_dir / "data.lock";
        impl->data_lock =
            UniqueFd(::open(data_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (impl->data_lock.get() < 0)
            return std::unexpected(
                Error::from_errno(fmt::format("opening {}", data_lock.string()), errno));
        if (::flock(impl->data_lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK)
                return std::unexpected(Error::from_errno("locking the data folder", errno));
            return Elsewhere{data_dir.parent_path()};
        }
    }
    ::unlink(impl->socket.c_str());
    auto addr = address(impl->socket);
    if (!addr) return std::unexpected(addr.error());
    impl->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (impl->listener.get() < 0)
        return std::unexpected(Error::from_errno("creating a socket", errno));
    if (::bind(impl->listener.get(), reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
        return std::unexpected(
            Error::from_errno(fmt::format("binding {}", impl->socket.string()), errno));
    }
    ::chmod(impl->socket.c_str(), 0600);
    if (::listen(impl->listener.get(), 16) != 0) {
        return std::unexpected(Error::from_errno("listening for later launches", errno));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::unexpected(Error::from_errno("creating a pipe", errno));
    }
    impl->wake_read = UniqueFd(pipe_fds[0]);
    impl->wake_write = UniqueFd(pipe_fds[1]);
    Guard::Impl* raw = impl.get();
    auto thread = threads::spawn("single-instance", [raw] { raw->loop(); });
    if (!thread)
        return std::unexpected(thread.error().context("starting the single-instance listener"));
    impl->thread = std::move(*thread);
    return std::make_unique<Guard>(std::move(impl));
}

}  // namespace klv::shell::single_instance
