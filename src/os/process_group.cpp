#include "os/process_group.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>

extern char** environ;

namespace klv::process_group {

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), reaped_(other.reaped_.load()), status_(other.status_) {
    other.pid_ = 0;
    other.reaped_ = true;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        pid_ = other.pid_;
        reaped_ = other.reaped_.load();
        status_ = other.status_;
        other.pid_ = 0;
        other.reaped_ = true;
    }
    return *this;
}

namespace {
ExitStatus from_wait_status(int status) {
    ExitStatus s;
    if (WIFEXITED(status)) s.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) s.term_signal = WTERMSIG(status);
    return s;
}
}  // namespace

Result<ExitStatus> Child::wait() {
    if (reaped_) return status_;
    if (pid_ <= 0) return fail("no child process to wait for");
    int status = 0;
    while (true) {
        pid_t r = ::waitpid(pid_, &status, 0);
        if (r == pid_) break;
        if (r < 0 && errno == EINTR) continue;
        return std::unexpected(Error::from_errno("waiting for child process", errno));
    }
    status_ = from_wait_status(status);
    reaped_ = true;
    return status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
    if (reaped_) return status_;
    if (pid_ <= 0) return fail("no child process to wait for");
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return std::optional<ExitStatus>{};
    if (r < 0) return std::unexpected(Error::from_errno("waiting for child process", errno));
    status_ = from_wait_status(status);
    reaped_ = true;
    return status_;
}

namespace {

// posix_spawn cannot make the child a subreaper, so this start forks. The caller has other
// threads: between fork and execve the child makes only system calls, on data prepared before
// the fork. A failed execve sends its errno through a close-on-exec pipe.
Result<Child> spawn_forked(const std::string& shown, const std::string& program, char** args,
                           char** envp, const SpawnOptions& options) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return std::unexpected(Error::from_errno("could not start " + shown, errno));
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    const char* cwd = options.cwd ? options.cwd->c_str() : nullptr;
    const bool search = program.find('/') == std::string::npos;
    sigset_t none;
    sigemptyset(&none);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int e = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::unexpected(Error::from_errno("could not start " + shown, e));
    }
    if (pid == 0) {
        ::close(report[0]);
        if (options.new_session)
            (void)::setsid();
        else
            (void)::setpgid(0, 0);
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
        for (int k = 0; k < 3; ++k) {
            if (fds[k] < 0) continue;
            if (fds[k] == targets[k])
                (void)::fcntl(targets[k], F_SETFD, 0);
            else
                (void)::dup2(fds[k], targets[k]);
        }
        // Marked close-on-exec rather than closed, so that the report pipe stays until execve.
        if (options.close_other_fds)
            (void)::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
        int e = 0;
        if (cwd && ::chdir(cwd) != 0) e = errno;
        if (e == 0) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            for (int sig = 1; sig < NSIG; ++sig)
                if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
            (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (search)
                ::execvpe(program.c_str(), args, envp);
            else
                ::execve(program.c_str(), args, envp);
            e = errno;
        }
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(report[1]);
    int child_errno = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == static_cast<ssize_t>(sizeof child_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(Error::from_errno("could not start " + shown, child_errno));
    }
    return Child(pid);
}

}  // namespace

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    if (argv.empty() || argv.front().empty()) return fail("no program to start");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (options.env) {
        for (const auto& e : *options.env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    std::string program = argv.front();
    if (options.search_child_path && program.find('/') == std::string::npos) {
        std::string_view path = "/usr/local/bin:/usr/bin:/bin";
        if (options.env) {
            for (const auto& e : *options.env)
                if (e.starts_with("PATH=")) path = std::string_view(e).substr(5);
        }
        int first_error = ENOENT;
        bool found = false;
        while (!found) {
            const auto colon = path.find(':');
            std::string dir(path.substr(0, colon));
            if (dir.empty()) dir = ".";
            std::string candidate = dir + "/" + argv.front();
            if (::access(candidate.c_str(), X_OK) == 0) {
                program = std::move(candidate);
                found = true;
            } else if (errno == EACCES) {
                first_error = EACCES;
            }
            if (colon == std::string_view::npos) break;
            path.remove_prefix(colon + 1);
        }
        if (!found)
            return std::unexpected(
                Error::from_errno("could not start " + argv.front(), first_error));
    }

    if (options.child_subreaper)
        return spawn_forked(argv.front(), program, args.data(), options.env ? envp.data() : environ,
                            options);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    const int fds[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    for (int k = 0; k < 3; ++k) {
        if (fds[k] >= 0) ::posix_spawn_file_actions_adddup2(&actions, fds[k], targets[k]);
    }
    if (options.close_other_fds) ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (options.cwd) ::posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    // A new group led by the child, default signal handling and an empty signal mask, whatever
    // the caller's threads have blocked or ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // setsid already makes the child lead a new group; setpgid after it would fail.
    short group_flag = POSIX_SPAWN_SETPGROUP;
    if (options.new_session)
        group_flag = POSIX_SPAWN_SETSID;
    else
        ::posix_spawnattr_setpgroup(&attr, 0);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setsigdefault(&attr, &all);
    ::posix_spawnattr_setflags(&attr, group_flag | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(),
                            options.env ? envp.data() : environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(Error::from_errno("could not start " + argv.front(), rc));
    return Child(pid);
}

void kill_tree(const Child& child) {
    pid_t pid = child.pid();
    // 0 would signal our own group and -1 every process we may signal.
    if (pid > 1) ::kill(-pid, SIGKILL);
    // Once reaped, the id may already belong to an unrelated process.
    if (pid > 0 && !child.reaped()) ::kill(pid, SIGKILL);
}

void kill_and_reap(Child& child) {
    kill_tree(child);
    (void)child.wait();
}

namespace {

struct ProcessEntry {
    pid_t pid = 0;
    pid_t ppid = 0;
};

// What a /proc file holds, or as much as could be read. Plain reads, not a stream: a process that
// ends while its file is read fails the read, and libstdc++'s file buffer throws on that, which
// once ended the application while an MCP server's tree was being stopped.
std::string read_small_file(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

// The parent id from /proc/<pid>/stat: the fourth field, counted after the name's closing
// parenthesis (the name itself may hold spaces and parentheses).
pid_t parent_of(pid_t pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return 0;
    const auto start = stat.find(' ', close + 3);
    if (start == std::string::npos) return 0;
    pid_t ppid = 0;
    std::from_chars(stat.data() + start + 1, stat.data() + stat.size(), ppid);
    return ppid;
}

// The start time from /proc/<pid>/stat (the 22nd field); 0 when it cannot be read.
std::uint64_t start_time_of(pid_t pid) {
    const std::string stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::size_t at = close + 1;
    for (int field = 2; field < 22 && at != std::string::npos; ++field)
        at = stat.find(' ', at + 1);
    if (at == std::string::npos) return 0;
    std::uint64_t started = 0;
    std::from_chars(stat.data() + at + 1, stat.data() + stat.size(), started);
    return started;
}

bool environment_holds(pid_t pid, std::string_view entry) {
    const std::string env = read_small_file("/proc/" + std::to_string(pid) + "/environ");
    std::size_t at = 0;
    while (at < env.size()) {
        const auto end = std::min(env.find('\0', at), env.size());
        if (std::string_view(env).substr(at, end - at) == entry) return true;
        at = end + 1;
    }
    return false;
}

std::vector<pid_t> all_processes() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        pid_t pid = 0;
        const auto [ptr, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err == std::errc() && ptr == name.data() + name.size() && pid > 1) out.push_back(pid);
    }
    return out;
}

}  // namespace

std::vector<Found> descendants(pid_t root) {
    const pid_t self = ::getpid();
    std::vector<Found> out;
    if (root <= 1) return out;
    std::map<pid_t, pid_t> parents;
    for (const pid_t pid : all_processes())
        if (pid != self) parents[pid] = parent_of(pid);
    std::set<pid_t> tree{root};
    for (bool added = true; added;) {
        added = false;
        for (const auto& [pid, parent] : parents)
            if (!tree.contains(pid) && tree.contains(parent)) {
                tree.insert(pid);
                added = true;
            }
    }
    for (const pid_t pid : tree)
        if (pid != root)
            if (const auto started = start_time_of(pid); started != 0)
                out.push_back({pid, started});
    return out;
}

bool still_there(const Found& found) {
    return found.pid > 1 && start_time_of(found.pid) == found.started;
}

void end_tree(pid_t root, std::string_view marker, std::span<const Found> also) {
    const pid_t self = ::getpid();
    std::set<pid_t> found;
    if (root > 1 && root != self) found.insert(root);
    for (const auto& f : also)
        if (f.pid != self && still_there(f)) found.insert(f.pid);
    // A bound on the rounds: a tree that forks faster than it can be stopped still ends.
    for (int round = 0; round < 64; ++round) {
        for (const pid_t pid : found)
            ::kill(pid, SIGSTOP);
        bool added = false;
        for (const pid_t pid : all_processes()) {
            if (pid == self || found.contains(pid)) continue;
            if (found.contains(parent_of(pid)) ||
                (!marker.empty() && environment_holds(pid, marker))) {
                found.insert(pid);
                added = true;
            }
        }
        if (!added) break;
    }
    for (const pid_t pid : found)
        ::kill(pid, SIGKILL);
}

std::string status_text(const ExitStatus& status) {
    if (status.term_signal != 0) {
        const char* abbrev = ::sigabbrev_np(status.term_signal);
        std::string text = "signal: " + std::to_string(status.term_signal);
        if (abbrev) text += std::string(" (SIG") + abbrev + ")";
        return text;
    }
    return "exit status: " + std::to_string(status.exit_code);
}

namespace testing {
std::string read_proc_file(const std::string& path) {
    return read_small_file(path);
}
}  // namespace testing

}  // namespace klv::process_group

namespace klv::child_cancel {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::uint64_t, Flag> flags;
    std::atomic<bool> shutting_down{false};
};

std::atomic<std::uint64_t> next_id{0};

Registry& registry() {
    static Registry* r = new Registry();  // lives until the process ends, also past exit()
    return *r;
}

}  // namespace

Flag make_flag() {
    return std::make_shared<std::atomic<bool>>(false);
}

Registration register_flag(Flag flag) {
    std::uint64_t id = next_id.fetch_add(1);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.shutting_down.load() && flag) flag->exchange(true);
    r.flags[id] = std::move(flag);
    return Registration(id);
}

void cancel_all() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.shutting_down.exchange(true);
    for (auto& [id, flag] : r.flags) {
        if (flag) flag->exchange(true);
    }
}

bool shutting_down() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.shutting_down.load();
}

Registration& Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        release();
        id_ = other.id_;
        active_ = other.active_;
        other.active_ = false;
    }
    return *this;
}

Registration::~Registration() {
    release();
}

void Registration::release() {
    if (!active_) return;
    active_ = false;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.flags.erase(id_);
}

namespace testing {
std::size_t registered_count() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.flags.size();
}

void reset() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.flags.clear();
    r.shutting_down = false;
    next_id = 0;
}
}  // namespace testing

}  // namespace klv::child_cancel
