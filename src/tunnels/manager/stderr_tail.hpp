#pragma once
// The capture of one tunnel child's standard error: the last 8 KiB, whether the stream has
// ended, and whether ssh has said that the server accepted a remote forward. One named thread
// ("tunnel-stderr") per child reads the pipe until it closes; the manager reads the state.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace klv {

class StderrTail {
  public:
    static constexpr std::size_t kKeepBytes = 8192;
    static constexpr std::size_t kReadBytes = 4096;

    struct TailState {
        std::string buffer;
        bool closed = false;
        bool forward_confirmed = false;
    };

    // A state for a child without a standard-error pipe starts closed.
    explicit StderrTail(bool closed = false) { state_.closed = closed; }

    // Starts the capture thread on `fd`, which it owns and closes at the end. A thread that
    // cannot be started leaves the state closed and is the error.
    static Status capture(const std::shared_ptr<StderrTail>& tail, int fd);

    // Adds one block of the stream (the capture thread's step, also for tests).
    void append(std::string_view bytes);
    void close();

    bool forward_confirmed() const;
    bool closed() const;
    std::string buffer() const;

    // Waits up to 500 ms for the stream to end, then the text without ssh's debug lines,
    // trimmed and redacted; nothing when that leaves nothing.
    std::optional<std::string> finish() const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    TailState state_;
};

// The tail text of `buffer`: decoded as UTF-8 with replacement, split into lines (a trailing
// "\r" removed), lines that begin with "debug" after leading white space dropped, joined with
// "\n" and trimmed. Not redacted.
std::string clean_tail(std::string_view buffer);

}  // namespace klv
