// Streamed remote runs and the run registry.
#include "ssh/remote_stream.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/threads.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/remote_run.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::remote_stream {

// ---- the run registry -------------------------------------------------------------------------

std::optional<child_cancel::Flag> RunRegistry::register_run(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (runs_.contains(id)) return std::nullopt;
    auto flag = child_cancel::make_flag();
    if (stopping_) flag->store(true);
    runs_.emplace(std::string(id), flag);
    return flag;
}

void RunRegistry::unregister(std::string_view id) {
    std::lock_guard lock(mutex_);
    if (auto it = runs_.find(id); it != runs_.end()) runs_.erase(it);
}

bool RunRegistry::cancel(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return false;
    it->second->store(true);
    return true;
}

void RunRegistry::cancel_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [id, flag] : runs_)
        flag->store(true);
}

bool RunRegistry::contains(std::string_view id) const {
    std::lock_guard lock(mutex_);
    return runs_.contains(id);
}

std::size_t RunRegistry::size() const {
    std::lock_guard lock(mutex_);
    return runs_.size();
}

RunRegistry& RUNS() {
    static RunRegistry registry;
    return registry;
}

std::optional<Registration> hold(std::string_view id, RunRegistry& registry) {
    auto flag = registry.register_run(id);
    if (!flag) return std::nullopt;
    return std::optional<Registration>(std::in_place, registry, std::string(id), std::move(*flag));
}

// ---- line splitting ---------------------------------------------------------------------------

namespace detail {
namespace {

// Bytes at the end of `text` that begin a UTF-8 sequence which has not arrived whole.
std::size_t incomplete_tail(std::string_view text) {
    const std::size_t n = text.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
        const auto c = static_cast<unsigned char>(text[n - back]);
        if ((c & 0xC0) == 0x80) continue;
        const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        return len > back ? back : 0;
    }
    return 0;
}

// What may go of a text whose continuation is withheld or dropped: neither half a character nor
// the beginning of a secret whose rest the redactor would not see.
std::size_t withheld_tail(std::string_view text) {
    return std::max(incomplete_tail(text), redaction::partial_secret_suffix_len(text));
}

}  // namespace

std::string LineSplitter::emit(std::string text) {
    if (text.empty()) return text;
    if (sent_ >= cap_) {
        truncated_ = true;
        return {};
    }
    if (!utf8::is_valid(text)) text = utf8::to_lossy(text);
    if (redaction::contains_known_secret(text)) text = redaction::redact(text);
    if (sent_ + text.size() > cap_) {
        // Whole lines up to the cap; the stream is over for the sink either way.
        text.resize(cap_ - sent_);
        const auto lf = text.rfind('\n');
        text.resize(lf == std::string::npos ? 0 : lf + 1);
        truncated_ = true;
        sent_ = cap_;
        return text;
    }
    sent_ += text.size();
    return text;
}

std::string LineSplitter::feed(std::string_view bytes) {
    std::string out;
    while (!bytes.empty()) {
        const auto lf = bytes.find('\n');
        const bool has_lf = lf != std::string_view::npos;
        const std::string_view seg = has_lf ? bytes.substr(0, lf) : bytes;
        bytes.remove_prefix(has_lf ? lf + 1 : bytes.size());
        if (skipping_) {
            if (has_lf) skipping_ = false;
            continue;
        }
        const std::size_t room = kLineLimit - line_len_;
        if (seg.size() > room) {
            // An over-long line: its first 16 KiB go out as a line, the rest is dropped up to
            // its line feed.
            partial_.append(seg.substr(0, room));
            partial_.resize(partial_.size() - withheld_tail(partial_));
            out += partial_;
            out += '\n';
            partial_.clear();
            line_len_ = 0;
            skipping_ = !has_lf;
            continue;
        }
        if (!has_lf) {
            partial_.append(seg);
            line_len_ += seg.size();
            continue;
        }
        if (partial_.empty()) {
            out.append(seg);
        } else {
            out += partial_;
            out.append(seg);
            partial_.clear();
        }
        out += '\n';
        line_len_ = 0;
    }
    return emit(std::move(out));
}

std::string LineSplitter::flush(bool at_end) {
    if (partial_.empty()) return {};
    std::string text = std::exchange(partial_, {});
    if (!at_end) {
        const std::size_t hold = withheld_tail(text);
        partial_.assign(text, text.size() - hold, hold);
        text.resize(text.size() - hold);
    }
    return emit(std::move(text));
}

// ---- the streaming loop -----------------------------------------------------------------------

namespace {

using Clock = std::chrono::steady_clock;
// Output waiting for the sink before the readers stop reading (and ssh, then the server, waits).
constexpr std::size_t kInboxLimit = 1024 * 1024;

struct Inbox {
    std::mutex mutex;
    std::condition_variable changed;  // a chunk arrived or a stream ended
    std::condition_variable space;    // the loop took the chunks
    std::deque<std::pair<Stream, std::string>> chunks;
    std::size_t queued = 0;
    int open = 0;
    bool abandoned = false;  // the loop is gone: drain and keep nothing
};

void read_stream(int fd, Stream kind, const std::shared_ptr<Inbox>& inbox) {
    std::array<char, 64 * 1024> buffer;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        std::unique_lock lock(inbox->mutex);
        inbox->space.wait(lock, [&] { return inbox->abandoned || inbox->queued < kInboxLimit; });
        if (inbox->abandoned) continue;
        inbox->chunks.emplace_back(kind, std::string(buffer.data(), std::size_t(n)));
        inbox->queued += std::size_t(n);
        inbox->changed.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(inbox->mutex);
    --inbox->open;
    inbox->changed.notify_all();
}

std::size_t index_of(Stream s) {
    return s == Stream::out ? 0 : 1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

}  // namespace

Result<StreamSummary> stream_child(ssh_manager::PipedChild pc, std::optional<std::string> input,
                                   const child_cancel::Flag& cancel, const StreamOptions& options,
                                   const ssh_manager::WaitClock* clock, const Sink& sink) {
    const auto start = Clock::now();
    auto& child = pc.child;
    const auto fail_now = [&](Error e) -> Result<StreamSummary> {
        process_group::kill_and_reap(child);
        return std::unexpected(std::move(e));
    };

    // A sink that throws must not leave ssh running behind us.
    struct ReapOnExit {
        process_group::Child& child;
        ~ReapOnExit() {
            if (!child.reaped()) process_group::kill_and_reap(child);
        }
    } reap_on_exit{child};

    auto inbox = std::make_shared<Inbox>();
    const auto start_reader = [&](ssh_manager::Fd& fd, Stream kind) -> Status {
        if (!fd) return {};
        const int raw = fd.release();
        {
            std::lock_guard lock(inbox->mutex);
            ++inbox->open;
        }
        auto thread =
            threads::spawn("stream-reader", [raw, kind, inbox] { read_stream(raw, kind, inbox); });
        if (!thread) {
            ::close(raw);
            std::lock_guard lock(inbox->mutex);
            --inbox->open;
            return std::unexpected(thread.error().context("cannot start an output reader"));
        }
        thread->detach();
        return {};
    };
    if (auto ok = start_reader(pc.stdout_fd, Stream::out); !ok) return fail_now(ok.error());
    if (auto ok = start_reader(pc.stderr_fd, Stream::err); !ok) return fail_now(ok.error());

    // The remote guard reads the end of its input as "the client is gone", so it stays open
    // until the child has ended.
    ssh_manager::detail::InputFeed feed;
    if (pc.stdin_fd) {
        auto started = ssh_manager::detail::InputFeed::start(
            std::move(pc.stdin_fd), std::move(input).value_or(std::string{}), true);
        if (!started) return fail_now(started.error());
        feed = std::move(*started);
    }

    // The cap of a log stream raises the run's own flag; a run without one gets a private flag.
    const child_cancel::Flag flag = cancel ? cancel : child_cancel::make_flag();
    std::array<LineSplitter, 2> splitters{LineSplitter(options.stream_cap),
                                          LineSplitter(options.stream_cap)};
    std::array<std::optional<Clock::time_point>, 2> last_data;
    const std::array<Stream, 2> kinds{Stream::out, Stream::err};
    const auto deliver = [&](Stream kind, const std::string& text) {
        if (!text.empty()) sink(kind, text);
    };
    const auto elapsed = [&] {
        return clock != nullptr ? clock->elapsed_since(start) : Clock::now() - start;
    };

    // The pidfd turns readable when ssh ends. Once both streams have closed nothing else can wake
    // the loop, and waiting for the next tick to notice the end cost every run up to a tick.
    ssh_manager::Fd pidfd(open_pidfd(child.pid()));
    bool closed_seen = false;

    std::optional<process_group::ExitStatus> ended;
    std::optional<Termination> termination;
    std::optional<Error> wait_error;
    Clock::time_point drain_deadline{};
    const auto stop_child = [&](Termination why) {
        termination = why;
        process_group::kill_tree(child);
        auto status = child.wait();
        if (status)
            ended = *status;
        else
            wait_error = status.error();
    };

    while (true) {
        std::deque<std::pair<Stream, std::string>> got;
        bool streams_closed = false;
        {
            auto now = Clock::now();
            auto wake = now + kPollInterval;
            for (std::size_t i = 0; i < 2; ++i)
                if (last_data[i] && splitters[i].pending())
                    wake = std::min(wake, *last_data[i] + kPartialFlush);
            if (ended || wait_error) wake = std::min(wake, drain_deadline);
            std::unique_lock lock(inbox->mutex);
            inbox->changed.wait_until(lock, wake, [&] {
                return !inbox->chunks.empty() ||
                       (inbox->open == 0 && (ended || wait_error || !closed_seen));
            });
            got.swap(inbox->chunks);
            inbox->queued = 0;
            inbox->space.notify_all();
            streams_closed = inbox->open == 0;
            closed_seen = closed_seen || streams_closed;
        }
        if (options.on_tick) options.on_tick();
        const auto now = Clock::now();
        for (auto& [kind, bytes] : got) {
            const auto i = index_of(kind);
            deliver(kind, splitters[i].feed(bytes));
            last_data[i] = now;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (last_data[i] && splitters[i].pending() && now - *last_data[i] >= kPartialFlush) {
                deliver(kinds[i], splitters[i].flush(false));
                last_data[i].reset();
            }
            if (options.cancel_at_cap && splitters[i].at_cap() && !flag->load()) {
                flag->store(true);
            }
        }

        if (!ended && !wait_error) {
            auto status = child.try_wait();
            if (status && !*status && streams_closed && pidfd && !flag->load()) {
                pollfd p{pidfd.get(), POLLIN, 0};
                (void)::poll(&p, 1, int(kPollInterval.count()));
                status = child.try_wait();
            }
            if (!status) {
                wait_error = status.error();
                process_group::kill_tree(child);
            } else if (*status) {
                ended = **status;
            } else if (flag->load()) {
                stop_child(Termination::cancelled);
            } else if (elapsed() >= options.limit) {
                stop_child(Termination::timed_out);
            }
            if (ended || wait_error) {
                drain_deadline = Clock::now() + kDrainLimit;
                (void)feed.finish();
            }
            continue;
        }
        // After the child's end: what is still coming, until both streams close or 2 s pass (a
        // process it left behind may hold a stream open).
        if (streams_closed || Clock::now() >= drain_deadline) break;
    }
    {
        std::lock_guard lock(inbox->mutex);
        inbox->abandoned = true;
        inbox->space.notify_all();
    }
    for (std::size_t i = 0; i < 2; ++i)
        deliver(kinds[i], splitters[i].flush(true));

    if (wait_error)
        return std::unexpected(Error("failed to wait for ssh: " + wait_error->display()));
    StreamSummary summary;
    summary.termination = termination;
    summary.cancelled = termination == Termination::cancelled;
    summary.timed_out = termination == Termination::timed_out;
    if (!termination && ended->term_signal == 0) summary.exit_code = ended->exit_code;
    // The cap of a log stream counts as a cut even when nothing was left over at that moment.
    summary.stdout_truncated =
        splitters[0].truncated() || (options.cancel_at_cap && splitters[0].at_cap());
    summary.stderr_truncated =
        splitters[1].truncated() || (options.cancel_at_cap && splitters[1].at_cap());
    summary.duration_ms = std::uint64_t(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return summary;
}

}  // namespace detail

Result<StreamSummary> run_streaming(const models::Server& server, ssh_manager::RunMode mode,
                                    std::string_view text, const child_cancel::Flag& cancel,
                                    const StreamOptions& options, const Sink& sink) {
    auto command = KLV_TRY(ssh_manager::exec_argv_with(server, server.route, mode, text, false));
    auto input = std::exchange(command.input, std::nullopt);
    auto started = ssh_manager::spawn_with_prompts(std::move(command), server, false);
    if (!started) return std::unexpected(started.error().context("cannot start ssh"));
    // Time spent answering sign-in prompts does not count against the limit.
    const ssh_manager::WaitClock clock(started->guard.prompt_time());
    auto summary = detail::stream_child(std::move(started->child), std::move(input), cancel,
                                        options, &clock, sink);
    started->guard.release();
    return summary;
}

Result<StreamSummary> run_script_streaming(const models::Server& server, std::string_view script,
                                           std::chrono::seconds limit,
                                           const child_cancel::Flag& cancel, const Sink& sink) {
    StreamOptions options;
    options.limit = limit;
    return run_streaming(server, ssh_manager::RunMode::script, script, cancel, options, sink);
}

}  // namespace klv::remote_stream
