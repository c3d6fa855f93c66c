#pragma once
// Types a session's stored password into its login prompt, once. It reads the output as it
// arrives (escape sequences and control characters removed, the last 512 characters kept) and
// answers when the last line is a password prompt it may answer: "password:" alone only when no
// targets are given, "user@host's password:" or "(user@host) password:" when the user-at-host
// is among the targets (or no targets are given). A "Last login" banner, a shell prompt or the
// deadline means the login is over, and the watcher gives up.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/engine/input_buffer.hpp"

namespace klv {

class PromptWatcher {
  public:
    using Clock = std::chrono::steady_clock;

    PromptWatcher(std::string_view password, std::optional<std::vector<std::string>> targets,
                  Clock::time_point deadline);
    ~PromptWatcher() { disarm(); }
    PromptWatcher(PromptWatcher&&) noexcept = default;
    PromptWatcher& operator=(PromptWatcher&&) noexcept = default;

    // One chunk of raw output. `type` gets the password and a carriage return when the watcher
    // answers; it may wait for room in the input queue.
    void step(std::string_view chunk, const std::function<void(InputBuffer)>& type,
              Clock::time_point now = Clock::now());
    // Wipes and forgets the password.
    void disarm() { password_.reset(); }
    // Whether the watcher has nothing more to do (typed or disarmed).
    bool done() const { return !password_.has_value(); }

  private:
    std::u32string buffer_;
    std::optional<InputBuffer> password_;
    std::optional<std::vector<std::string>> targets_;
    Clock::time_point deadline_;
};

// The chunk as the watcher reads it: UTF-8 (U+FFFD for invalid bytes) with OSC and CSI
// sequences, other escapes and control characters other than LF and CR removed.
std::u32string clean_output(std::string_view chunk);

}  // namespace klv
