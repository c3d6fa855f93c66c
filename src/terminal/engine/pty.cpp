#include "terminal/engine/pty.hpp"

#include "base/try.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace klv::pty {
namespace {

std::unexpected<Error> os_error(std::string context, int code = errno) {
    return std::unexpected(Error::from_errno(std::move(context), code));
}

// Waits until `fd` is ready for `events` or the hang-up is raised (false then).
Result<bool> wait_ready(int fd, short events, const HangUp* hang_up) {
    pollfd fds[2] = {{fd, events, 0}, {hang_up ? hang_up->fd() : -1, POLLIN, 0}};
    while (true) {
        const int n = ::poll(fds, hang_up ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error("could not wait for the terminal");
        }
        if (hang_up && (fds[1].revents & POLLIN)) return false;
        if (fds[0].revents) return true;
    }
}

std::string_view name_of(std::string_view entry) {
    const auto eq = entry.find('=');
    return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

}  // namespace

Result<std::shared_ptr<HangUp>> HangUp::make() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return os_error("could not create the terminal's wake-up event");
    return std::shared_ptr<HangUp>(new HangUp(UniqueFd(fd)));
}

void HangUp::raise() {
    const std::uint64_t one = 1;
    // A counter already at its limit is raised anyway; nothing else can fail here.
    [[maybe_unused]] const auto n = ::write(event_.get(), &one, sizeof one);
}

Status set_nonblocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return os_error("could not make the terminal non-blocking");
    return {};
}

Result<std::size_t> FdReader::read(std::span<char> buffer) {
    std::size_t got = 0;
    while (true) {
        const auto n = ::read(fd_.get(), buffer.data() + got, buffer.size() - got);
        if (n > 0) {
            // A PTY hands over at most a few KiB per read: what is already waiting comes along,
            // as one piece costs the output path far less than many small ones. Nothing waits
            // for more.
            got += static_cast<std::size_t>(n);
            if (got < buffer.size()) continue;
            return got;
        }
        // The end or an error shows again on the next read.
        if (got > 0) return got;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EIO && eio_is_end_) return 0;
        if (errno != EAGAIN) return os_error("could not read the terminal");
        auto ready = KLV_TRY(wait_ready(fd_.get(), POLLIN, hang_up_.get()));
        if (!ready) return 0;
    }
}

Status FdWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return os_error("could not write to the terminal");
        auto ready = KLV_TRY(wait_ready(fd_.get(), POLLOUT, hang_up_.get()));
        if (!ready) return fail("the terminal was closed");
    }
    return {};
}

Master::~Master() {
    if (hang_up_) hang_up_->raise();
}

void Master::hang_up() const {
    if (hang_up_) hang_up_->raise();
}

Status Master::resize(std::uint16_t rows, std::uint16_t cols) const {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(fd_.get(), TIOCSWINSZ, &size) < 0) return os_error("could not resize the terminal");
    return {};
}

Result<std::unique_ptr<ByteReader>> Master::reader() const {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_error("could not take a reader from the terminal");
    return std::make_unique<FdReader>(UniqueFd(fd), hang_up_, true);
}

Result<std::unique_ptr<ByteWriter>> Master::writer() const {
    const int fd = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return os_error("could not take a writer from the terminal");
    return std::make_unique<FdWriter>(UniqueFd(fd), hang_up_);
}

Result<Master> open(std::uint16_t rows, std::uint16_t cols) {
    UniqueFd fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!fd) return os_error("could not open a pseudo-terminal");
    if (::grantpt(fd.get()) < 0) return os_error("could not grant the pseudo-terminal");
    if (::unlockpt(fd.get()) < 0) return os_error("could not unlock the pseudo-terminal");
    char name[PATH_MAX];
    if (const int e = ::ptsname_r(fd.get(), name, sizeof name); e != 0)
        return os_error("could not name the pseudo-terminal", e);
    KLV_TRY(set_nonblocking(fd.get()));
    auto hang_up = KLV_TRY(HangUp::make());
    Master master(std::move(fd), name, std::move(hang_up));
    KLV_TRY(master.resize(rows, cols));
    return master;
}

std::uint32_t Child::code_of(int status) {
    if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
    return 0;
}

Result<std::optional<std::uint32_t>> Child::try_wait() {
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error("could not ask whether the terminal's program ended");
    if (r == 0) return std::nullopt;
    reaped_ = true;
    code_ = code_of(status);
    return code_;
}

void Child::kill() const {
    if (reaped_ || pid_ <= 1) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

Result<std::uint32_t> Child::wait() {
    if (reaped_) return code_;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return os_error("could not wait for the terminal's program");
    reaped_ = true;
    code_ = code_of(status);
    return code_;
}

Result<Child> spawn(const std::string& slave_path, const std::string& program,
                    const std::vector<std::string>& args, const std::vector<std::string>& env,
                    const std::optional<std::string>& start_folder) {
    // Checked first for a clear refusal; the child's own change of folder still fails the start
    // when the folder goes away in between.
    if (start_folder) {
        struct stat st {};
        if (::stat(start_folder->c_str(), &st) != 0)
            return os_error("could not start " + program + " in " + *start_folder);
        if (!S_ISDIR(st.st_mode))
            return os_error("could not start " + program + " in " + *start_folder, ENOTDIR);
    }
    posix_spawn_file_actions_t actions;
    if (const int e = ::posix_spawn_file_actions_init(&actions); e != 0)
        return os_error("could not prepare the terminal's program", e);
    posix_spawnattr_t attr;
    if (const int e = ::posix_spawnattr_init(&attr); e != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return os_error("could not prepare the terminal's program", e);
    }
    struct Cleanup {
        posix_spawn_file_actions_t* actions;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            ::posix_spawn_file_actions_destroy(actions);
            ::posix_spawnattr_destroy(attr);
        }
    } cleanup{&actions, &attr};

    // The child leads a new session before its file actions run, so opening the slave (without
    // O_NOCTTY) makes it the controlling terminal.
    int e = ::posix_spawn_file_actions_addopen(&actions, 0, slave_path.c_str(), O_RDWR, 0);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, 0, 2);
    if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (e == 0 && start_folder)
        e = ::posix_spawn_file_actions_addchdir_np(&actions, start_folder->c_str());
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0)
        e = ::posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (e != 0) return os_error("could not prepare the terminal's program", e);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& v : env)
        envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    const bool search = program.find('/') == std::string::npos;
    e = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    if (e != 0)
        return os_error(start_folder ? "could not start " + program + " in " + *start_folder
                                     : "could not start " + program,
                        e);
    return Child(pid);
}

std::vector<std::string> current_environment() {
    std::vector<std::string> env;
    for (char** p = environ; p && *p; ++p)
        env.emplace_back(*p);
    return env;
}

void set_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
    std::string entry;
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
    for (auto& e : env) {
        if (name_of(e) == name) {
            e = std::move(entry);
            return;
        }
    }
    env.push_back(std::move(entry));
}

void unset_var(std::vector<std::string>& env, std::string_view name) {
    std::erase_if(env, [&](const std::string& e) { return name_of(e) == name; });
}

}  // namespace klv::pty
