// Bounded capture of child output.
#include "ssh/capture.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>  // explicit_bzero
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "models/command_output.hpp"
#include "ssh/remote_run.hpp"

namespace klv::ssh_manager {

namespace detail {

struct ReaderState {
    std::mutex mutex;
    std::condition_variable changed;
    BoundedRead data;
    bool done = false;
    bool abandoned = false;  // take_partial ran: drain, keep nothing
    std::optional<Error> error;
};

}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds kReaderGrace{2};

// A small capture grows as usual; past 64 KiB it reserves the whole limit at once. Untouched
// pages of that reservation are not resident (see keep_large_buffers_mapped), and the stream is
// never copied again while it grows (doubling would hold the old and the new buffer at once).
void append_bounded(BoundedRead& data, const char* bytes, std::size_t n) {
    constexpr std::size_t kSmall = 64 * 1024;
    const std::size_t room = kCaptureLimit - std::min(kCaptureLimit, data.bytes.size());
    const std::size_t keep = std::min(room, n);
    if (keep < n) data.cut = true;
    if (keep == 0) return;
    const std::size_t need = data.bytes.size() + keep;
    if (need > data.bytes.capacity())
        data.bytes.reserve(need <= kSmall ? std::max(need, data.bytes.capacity() * 2)
                                          : kCaptureLimit);
    data.bytes.append(bytes, keep);
}

// Large buffers come straight from the system and go back to it when freed. glibc starts so, but
// the first mapped buffer freed raises its threshold to that buffer's size: from then on every
// capture of up to 4 MiB came from the per-thread heaps of the reader threads, each heap kept
// what was freed in it, and 50 hosts of 4 MiB a stream, eight at a time, grew the process by 180
// MiB where their live captures need 64. A fixed threshold keeps the reservation above a
// mapping whose pages become resident only as the stream fills them, and freed at once.
void keep_large_buffers_mapped() {
    static std::once_flag once;
    std::call_once(once, [] { (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

void read_to_end(int fd, const std::shared_ptr<detail::ReaderState>& state) {
    std::array<char, 64 * 1024> buffer;
    std::optional<Error> failure;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            failure = Error::from_errno("reading child output", errno);
            break;
        }
        std::lock_guard lock(state->mutex);
        if (!state->abandoned) append_bounded(state->data, buffer.data(), std::size_t(n));
    }
    ::close(fd);
    std::lock_guard lock(state->mutex);
    state->error = std::move(failure);
    state->done = true;
    state->changed.notify_all();
}

Result<BoundedRead> take_result(detail::ReaderState& state) {
    if (state.error) return std::unexpected(*state.error);
    return std::move(state.data);
}

}  // namespace

Result<BoundedRead> ReaderHandle::wait() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->done; });
    return take_result(*state_);
}

std::optional<Result<BoundedRead>> ReaderHandle::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [&] { return state_->done; })) return std::nullopt;
    return take_result(*state_);
}

BoundedRead ReaderHandle::take_partial() {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    return std::move(state_->data);
}

Result<ReaderHandle> collect_reader(int fd) {
    keep_large_buffers_mapped();
    auto state = std::make_shared<detail::ReaderState>();
    auto thread = threads::spawn("output-reader", [fd, state] { read_to_end(fd, state); });
    if (!thread) {
        ::close(fd);
        return std::unexpected(thread.error().context("cannot start an output reader"));
    }
    thread->detach();
    return ReaderHandle(std::move(state));
}

std::string truncation_note(std::string_view stream_name) {
    return fmt::format("[Kelvantrim: {} truncated after 4 MiB]", stream_name);
}

std::string captured_text(const BoundedRead& capture, std::string_view stream_name) {
    std::string text = utf8::to_lossy(capture.bytes);
    if (!capture.cut) return text;
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += truncation_note(stream_name);
    return text;
}

std::string_view note_text(StopNote note) {
    switch (note) {
        case StopNote::timed_out:
            return models::kTimeoutNote;
        case StopNote::cancelled:
            return models::kCancelledNote;
        case StopNote::none:
            break;
    }
    return {};
}

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv,
                               std::optional<std::vector<std::string>> env, bool new_session) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe", errno));
    Fd in_r(in[0]), in_w(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe", errno));
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno("pipe", errno));
    Fd err_r(err[0]), err_w(err[1]);
    process_group::SpawnOptions options{std::move(env), in_r.get(), out_w.get(), err_w.get(),
                                        new_session};
    auto child = KLV_TRY(process_group::spawn(argv, options));
    return PipedChild{std::move(child), std::move(in_w), std::move(out_r), std::move(err_r)};
}

namespace detail {

void StdinWriter::wipe_input() noexcept {
    if (!input.empty()) explicit_bzero(input.data(), input.size());
    input.clear();
    input.shrink_to_fit();
}

void StdinWriter::run() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::size_t done = 0;
    while (done < input.size()) {
        pollfd fds[2] = {{fd.get(), POLLOUT, 0}, {stop.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        if (fds[1].revents != 0) {
            error = EPIPE;  // the child ended before it took everything
            break;
        }
        const ssize_t n = ::write(fd.get(), input.data() + done, input.size() - done);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = errno;
            break;
        }
        done += std::size_t(n);
    }
    wipe_input();
    if (keep_open && !error) {
        pollfd wait_stop{stop.get(), POLLIN, 0};
        while (::poll(&wait_stop, 1, -1) < 0 && errno == EINTR) {
        }
    }
    fd.reset();
}

Result<InputFeed> InputFeed::start(Fd fd, std::string input, bool keep_open) {
    // The writer owns the input from the start, so that every way out wipes it.
    InputFeed feed;
    feed.writer_ = std::make_shared<StdinWriter>();
    feed.writer_->input = std::move(input);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return std::unexpected(Error::from_errno("cannot prepare the child's input", errno));
    Fd stop(::eventfd(0, EFD_CLOEXEC));
    if (!stop) return std::unexpected(Error::from_errno("eventfd", errno));
    feed.writer_->fd = std::move(fd);
    feed.writer_->stop = std::move(stop);
    feed.writer_->keep_open = keep_open;
    auto t = threads::spawn("input-writer", [writer = feed.writer_] { writer->run(); });
    if (!t) return std::unexpected(t.error().context("cannot start the input writer"));
    feed.thread_ = std::move(*t);
    return feed;
}

std::optional<int> InputFeed::finish() {
    if (!thread_.joinable()) return std::nullopt;
    const std::uint64_t one = 1;
    (void)!::write(writer_->stop.get(), &one, sizeof one);
    thread_.join();
    return writer_->error;
}

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

Result<Supervised> supervise(PipedChild pc, SuperviseOptions options) {
    const auto start = Clock::now();
    Supervised result;
    auto& child = pc.child;
    const auto fail_now = [&](Error e) -> Result<Supervised> {
        if (options.input && !options.input->empty())
            explicit_bzero(options.input->data(), options.input->size());
        process_group::kill_and_reap(child);
        return std::unexpected(std::move(e));
    };

    std::optional<ReaderHandle> out, err;
    if (pc.stdout_fd) {
        auto r = collect_reader(pc.stdout_fd.release());
        if (!r) return fail_now(r.error());
        out = std::move(*r);
    }
    if (pc.stderr_fd) {
        auto r = collect_reader(pc.stderr_fd.release());
        if (!r) return fail_now(r.error());
        err = std::move(*r);
    }

    InputFeed feed;
    if (pc.stdin_fd) {
        auto started = InputFeed::start(std::move(pc.stdin_fd),
                                        std::move(options.input).value_or(std::string{}),
                                        options.keep_stdin_open);
        if (!started) return fail_now(started.error());
        feed = std::move(*started);
    }

    // The pidfd turns readable when the child ends, so the end is noticed at once rather than
    // at the next tick.
    Fd pidfd(open_pidfd(child.pid()));
    const auto elapsed = [&] {
        return options.clock ? options.clock->elapsed_since(start) : Clock::now() - start;
    };
    std::optional<process_group::ExitStatus> ended;
    std::optional<Error> wait_error;
    while (true) {
        auto status = child.try_wait();
        if (!status) {
            wait_error = status.error();
            process_group::kill_tree(child);
            break;
        }
        if (*status) {
            ended = **status;
            break;
        }
        if (options.stop && options.stop->load()) {
            result.note = StopNote::cancelled;
            process_group::kill_tree(child);
            break;
        }
        auto tick = kPollInterval;
        if (options.limit) {
            const auto spent = elapsed();
            if (spent >= *options.limit) {
                result.note = StopNote::timed_out;
                process_group::kill_tree(child);
                break;
            }
            tick = std::min(tick,
                            std::chrono::ceil<std::chrono::milliseconds>(*options.limit - spent));
        }
        if (pidfd) {
            pollfd p{pidfd.get(), POLLIN, 0};
            (void)::poll(&p, 1, int(tick.count()));
        } else {
            std::this_thread::sleep_for(tick);
        }
    }
    if (!ended) {
        auto status = child.wait();
        if (status)
            ended = *status;
        else if (!wait_error)
            wait_error = status.error();
    }

    if (auto error = feed.finish()) result.delivery_error = std::strerror(*error);

    const auto deadline = Clock::now() + kReaderGrace;
    const auto collect = [&](std::optional<ReaderHandle>& reader) -> Result<BoundedRead> {
        if (!reader) return BoundedRead{};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(Clock::duration::zero(), deadline - Clock::now()));
        if (auto r = reader->wait_for(left)) return std::move(*r);
        return reader->take_partial();
    };
    auto out_read = collect(out);
    auto err_read = collect(err);

    if (wait_error) return std::unexpected(wait_error->context("cannot wait for the child"));
    if (!out_read) return std::unexpected(out_read.error());
    if (!err_read) return std::unexpected(err_read.error());
    result.status = *ended;
    result.out = std::move(*out_read);
    result.err = std::move(*err_read);
    return result;
}

}  // namespace detail

Result<BoundedRun> run_child_bounded(PipedChild child, std::optional<std::string> input,
                                     std::optional<std::chrono::milliseconds> limit,
                                     child_cancel::Flag stop) {
    detail::SuperviseOptions options;
    options.input = std::move(input);
    options.limit = limit;
    options.stop = std::move(stop);
    auto run = KLV_TRY(detail::supervise(std::move(child), std::move(options)));
    if (run.delivery_error)
        return fail(fmt::format("failed to send input to child process: {}", *run.delivery_error));
    return BoundedRun{run.status, std::move(run.out), std::move(run.err), run.note};
}

}  // namespace klv::ssh_manager
