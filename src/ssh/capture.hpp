#pragma once
// Bounded capture of a child's output and the driver of a bounded child run. A reader keeps the
// first 4 MiB of a stream and drops the rest while it goes on reading, so that a child that
// prints without end never blocks on a full pipe and never grows our memory.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"
#include "os/process_group.hpp"

namespace klv::ssh_manager {

class WaitClock;

// Bytes kept of one stream.
inline constexpr std::size_t kCaptureLimit = 4 * 1024 * 1024;
// How often a supervised child is looked at when nothing else wakes the loop.
inline constexpr std::chrono::milliseconds kPollInterval{25};

// What a reader kept of a stream: at most kCaptureLimit bytes, and whether more were dropped.
struct BoundedRead {
    std::string bytes;
    bool cut = false;

    bool operator==(const BoundedRead&) const = default;
};

namespace detail {
struct ReaderState;
}

// The handle of a reader thread. The result lives in state shared with the thread, so a caller
// may stop waiting and drop the handle; the thread then ends at the stream's end on its own.
class ReaderHandle {
  public:
    explicit ReaderHandle(std::shared_ptr<detail::ReaderState> state) : state_(std::move(state)) {}

    // Waits for the stream's end; the capture or the read error.
    Result<BoundedRead> wait();
    // As wait, giving up after `timeout` (nothing then).
    std::optional<Result<BoundedRead>> wait_for(std::chrono::milliseconds timeout);
    // What was read so far; the thread goes on draining the stream and keeps nothing more.
    BoundedRead take_partial();

  private:
    std::shared_ptr<detail::ReaderState> state_;
};

// Starts a thread that reads `fd` (which it takes over and closes) to its end into a bounded
// capture.
Result<ReaderHandle> collect_reader(int fd);

// The capture as text, invalid UTF-8 replaced by U+FFFD; a cut stream ends with a line of its
// own: "[Kelvantrim: <stream name> truncated after 4 MiB]".
std::string captured_text(const BoundedRead& capture, std::string_view stream_name);
std::string truncation_note(std::string_view stream_name);

// Why a bounded run ended early.
enum class StopNote { none, timed_out, cancelled };
// The note's text ("" for none).
std::string_view note_text(StopNote note);

// The ssh layer's name for an owned descriptor.
using Fd = UniqueFd;

// A child started in its own process group, with our ends of its standard streams (each empty
// when the stream was not piped).
struct PipedChild {
    process_group::Child child;
    Fd stdin_fd;
    Fd stdout_fd;
    Fd stderr_fd;
};

// Starts `argv` in its own process group with a pipe for each of its three standard streams.
// Our ends are close-on-exec, so that no other child inherits them.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv,
                               std::optional<std::vector<std::string>> env = std::nullopt,
                               bool new_session = false);

struct BoundedRun {
    process_group::ExitStatus status;
    BoundedRead out;
    BoundedRead err;
    StopNote note = StopNote::none;
};

// Writes `input` (then closes standard input), collects standard output and error up to 4 MiB
// each, and looks at the child every 25 ms; past `limit` or once `stop` is raised it kills the
// child's process group. Fails with "failed to send input to child process: ..." when the input
// cannot be written. The input's bytes are overwritten once written or given up.
Result<BoundedRun> run_child_bounded(PipedChild child, std::optional<std::string> input,
                                     std::optional<std::chrono::milliseconds> limit,
                                     child_cancel::Flag stop);

namespace detail {

// Writes a child's standard input without blocking on a pipe that nobody reads: a stop request
// (the eventfd) ends the write. SIGPIPE is blocked in the writing thread, so a closed pipe is the
// error EPIPE; a pending thread-directed SIGPIPE goes with the thread. With `keep_open` the
// input then stays open, writing nothing more, until the stop request.
struct StdinWriter {
    StdinWriter() = default;
    StdinWriter(const StdinWriter&) = delete;
    StdinWriter& operator=(const StdinWriter&) = delete;
    ~StdinWriter() { wipe_input(); }

    // The input may hold a password (the FTP login): its bytes are overwritten before the buffer
    // is released, whether it was written or not.
    void wipe_input() noexcept;

    Fd fd;
    Fd stop;  // eventfd, raised once the child has ended
    std::string input;
    bool keep_open = false;
    std::optional<int> error;

    // On the writing thread.
    void run();
};

// A child's standard input fed by a StdinWriter on a thread of its own. Move-only; going away
// finishes it.
class InputFeed {
  public:
    // Makes `fd` non-blocking and starts the writer.
    static Result<InputFeed> start(Fd fd, std::string input, bool keep_open);

    InputFeed() = default;
    InputFeed(InputFeed&&) noexcept = default;
    InputFeed& operator=(InputFeed&&) noexcept = default;
    ~InputFeed() { (void)finish(); }

    // Raises the stop request and waits for the writer: the errno of a write that failed.
    std::optional<int> finish();

  private:
    std::shared_ptr<StdinWriter> writer_;
    std::thread thread_;
};

struct SuperviseOptions {
    std::optional<std::string> input;
    // Keep standard input open, writing nothing more, until the child has ended (the remote
    // guard reads its end as "the client is gone").
    bool keep_stdin_open = false;
    std::optional<std::chrono::milliseconds> limit;
    child_cancel::Flag stop;
    // Measures the limit; the plain monotonic clock when null.
    const WaitClock* clock = nullptr;
};

struct Supervised {
    process_group::ExitStatus status;
    BoundedRead out;
    BoundedRead err;
    StopNote note = StopNote::none;
    // The system error text when not all of the input could be written.
    std::optional<std::string> delivery_error;
};

// The one loop of every bounded run: a thread writes standard input, two readers collect the
// output, and the loop wakes every 25 ms or at once when the child ends. After the child has
// ended it waits at most 2 s for the readers (a stray process holding a pipe cannot hang the
// run) and takes what they read.
Result<Supervised> supervise(PipedChild child, SuperviseOptions options);

}  // namespace detail

}  // namespace klv::ssh_manager
