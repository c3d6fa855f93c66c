#include "os/run_captured.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/try.hpp"
#include "base/unique_fd.hpp"

namespace klv::process_group {
namespace {

using namespace std::chrono_literals;

// The run waits on its clock in steps this long: the cancel flag is looked at after each, and a
// clock that moves by whole waits (as test clocks do) still gives the program its time.
constexpr clock::Mono::duration kStep = 50ms;

struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool exited = false;        // the reader reaped the child (or failed to wait)
    bool pipes_closed = false;  // both outputs reached their end
    bool out_cut_seen = false;
    Captured result;
};

void keep(std::string& into, bool& cut, std::size_t limit, const char* bytes, std::size_t n) {
    const std::size_t room = limit - std::min(limit, into.size());
    if (n > room) cut = true;
    into.append(bytes, std::min(room, n));
}

// Reads both outputs and waits for the child, until both outputs closed and the child ended, or
// until `stop` is raised. Only this thread waits for the child, so the caller only ever kills.
void read_and_reap(Child& child, UniqueFd out, UniqueFd err, UniqueFd exit_fd, int stop,
                   const CaptureOptions& options, Shared& shared) {
    std::array<char, 64 * 1024> buffer;
    bool stopped = false;
    while (!stopped) {
        std::array<pollfd, 4> fds{};
        nfds_t n = 0;
        const auto add = [&](int fd) {
            if (fd < 0) return -1;
            fds[n] = {fd, POLLIN, 0};
            return static_cast<int>(n++);
        };
        const int at_out = add(out.get());
        const int at_err = add(err.get());
        bool exited;
        {
            std::lock_guard lock(shared.mutex);
            exited = shared.exited;
        }
        if (out.get() < 0 && err.get() < 0 && exited) break;
        const int at_exit = exited ? -1 : add(exit_fd.get());
        const int at_stop = add(stop);
        // Without a process descriptor (a kernel before 5.3) the child is polled for instead.
        const int timeout = !exited && !exit_fd ? 20 : -1;
        if (::poll(fds.data(), n, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const auto read_one = [&](UniqueFd& fd, int at, bool is_out) {
            if (at < 0 || !(fds[at].revents & (POLLIN | POLLHUP | POLLERR))) return;
            const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
            if (got <= 0) {
                fd.reset();
                return;
            }
            std::lock_guard lock(shared.mutex);
            Captured& r = shared.result;
            if (is_out) {
                keep(r.out, r.out_cut, options.out_limit, buffer.data(), std::size_t(got));
                if (r.out_cut && options.stop_when_out_cut && !shared.out_cut_seen) {
                    shared.out_cut_seen = true;
                    shared.changed.notify_all();
                }
            } else {
                keep(r.err, r.err_cut, options.err_limit, buffer.data(), std::size_t(got));
            }
        };
        read_one(out, at_out, true);
        read_one(err, at_err, false);
        const bool check_exit =
            !exited && (at_exit >= 0 ? (fds[at_exit].revents & POLLIN) != 0 : !exit_fd);
        if (check_exit) {
            auto status = child.try_wait();
            if (!status || *status) {
                std::lock_guard lock(shared.mutex);
                if (status)
                    shared.result.status = **status;
                else
                    shared.result.wait_error = status.error();
                shared.exited = true;
                shared.changed.notify_all();
            }
            if (status && *status && options.end_group_on_exit) kill_tree(child);
            if (!status) kill_tree(child);
        }
        if (fds[at_stop].revents & POLLIN) stopped = true;
        if (out.get() < 0 && err.get() < 0) {
            std::lock_guard lock(shared.mutex);
            if (!shared.pipes_closed) {
                shared.pipes_closed = true;
                shared.changed.notify_all();
            }
        }
    }
    // Stopped early: the caller has ended the group (or ends it at its limit); reap the child
    // so that no zombie stays.
    bool exited;
    {
        std::lock_guard lock(shared.mutex);
        exited = shared.exited;
    }
    std::optional<Result<ExitStatus>> status;
    if (!exited) status = child.wait();
    std::lock_guard lock(shared.mutex);
    if (status && *status) shared.result.status = **status;
    if (status && !*status && !shared.result.wait_error) shared.result.wait_error = status->error();
    shared.exited = true;
    shared.pipes_closed = true;
    shared.changed.notify_all();
}

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe", errno));
    return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

Result<Captured> run_captured(const std::vector<std::string>& argv, const CaptureOptions& options) {
    clock::Clock& clock = options.clock ? *options.clock : clock::system();
    auto [out_r, out_w] = KLV_TRY(make_pipe());
    auto [err_r, err_w] = KLV_TRY(make_pipe());
    UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop) return std::unexpected(Error::from_errno("eventfd", errno));
    UniqueFd null_in;
    SpawnOptions so = options.spawn;
    if (so.stdin_fd < 0) {
        null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        so.stdin_fd = null_in.get();
    }
    so.stdout_fd = out_w.get();
    so.stderr_fd = err_w.get();
    auto child = spawn(argv, so);
    out_w.reset();
    err_w.reset();
    null_in.reset();
    if (!child) return std::unexpected(child.error());
    const auto start = clock.now();
    // A descriptor that becomes readable when the child ends, so that the reader learns of it
    // without polling.
    UniqueFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)));

    Shared shared;
    std::thread reader(read_and_reap, std::ref(*child), std::move(out_r), std::move(err_r),
                       std::move(exit_fd), stop.get(), std::cref(options), std::ref(shared));

    const auto raised = [&] { return options.cancel && options.cancel->load(); };
    std::optional<Captured::End> early;
    {
        std::unique_lock lock(shared.mutex);
        std::optional<clock::Mono::time_point> ended_at;
        for (;;) {
            if (shared.exited && shared.pipes_closed) break;
            if (shared.out_cut_seen) {
                early = Captured::End::cut;
                break;
            }
            if (raised()) {
                early = Captured::End::cancelled;
                break;
            }
            const auto now = clock.now();
            if (shared.exited && !ended_at) ended_at = now;
            auto until = start + options.limit;
            if (ended_at && options.after_exit) {
                if (now >= *ended_at + *options.after_exit) {
                    shared.result.left_open = true;
                    break;
                }
                until = *ended_at + *options.after_exit;
            } else if (now >= until) {
                early = Captured::End::timed_out;
                break;
            }
            until = std::min(until, now + kStep);
            const bool known_exit = ended_at.has_value();
            (void)clock.wait_until(shared.changed, lock, until, [&] {
                return (shared.exited && (shared.pipes_closed || !known_exit)) ||
                       shared.out_cut_seen || raised();
            });
        }
    }
    if (early) kill_tree(*child);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto woke = ::write(stop.get(), &one, sizeof one);
    reader.join();
    Captured result = std::move(shared.result);
    if (early) {
        result.end = *early;
        result.status.reset();
    }
    return result;
}

}  // namespace klv::process_group
