#pragma once
// The server side of the askpass channel: one run's private socket, which answers the askpass
// client that `ssh` starts for each prompt, and the guard that keeps it alive for the run.
//
// The socket lives in a fresh folder "klv-ap-<24 hex>" made with mode 0700 directly inside the
// first usable socket base; only peers of our own user id that present the run's token get a
// reply, and every malformed or foreign request is closed without one.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "ssh/askpass.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::auth_prompt {

// One prompt as the askpass client relayed it.
struct Request {
    askpass::RequestKind kind = askpass::RequestKind::Secret;
    std::string prompt;  // the prompt's text, at most askpass::kMaxPromptBytes
};

// The reply to a prompt: a decline, or a text (the secret; for a confirmation any text allows).
struct Answer {
    std::optional<vault_crypto::SecretString> text;

    static Answer decline() { return {}; }
    static Answer with(std::string_view text) { return {vault_crypto::SecretString(text)}; }
};

using Answerer = std::function<Answer(const Request&)>;

// The time a run has spent waiting for answers: from each request's arrival to its reply, and a
// request still open up to now. Requests that overlap count once. Thread-safe.
class PromptTime {
  public:
    using Clock = std::chrono::steady_clock;

    Clock::duration spent() const;
    // Marks a request as arrived / replied to.
    void begin();
    void end();
    // Measures on `clock` from now on (the clock of the wait that subtracts this time); the
    // system clock until then. Set before the run starts.
    void use_clock(const clock::Clock& clock);

  private:
    Clock::time_point now() const;
    const clock::Clock* clock_ = nullptr;
    mutable std::mutex mutex_;
    Clock::duration closed_{};
    Clock::time_point open_since_{};
    int open_ = 0;
};

// The largest request line the relay reads (a 127-byte token, the kind word and a 1024-byte
// prompt as hex fit with room to spare) and how long it waits for it.
inline constexpr std::size_t kMaxRequestBytes = 2200;
inline constexpr std::chrono::seconds kRequestReadLimit{10};
using askpass::kMaxAnswerBytes;

class Relay;

// Keeps the askpass relay of one run alive and carries its prompt time; releasing it (or its end)
// stops the relay and removes its socket and folder. An empty guard (no relay) stands for a run
// that needs none. Move-only.
class AuthGuard {
  public:
    AuthGuard();
    ~AuthGuard();
    AuthGuard(AuthGuard&&) noexcept;
    AuthGuard& operator=(AuthGuard&&) noexcept;

    // Makes the folder, binds the socket, draws the token and starts the accept thread, which
    // hands each valid request to `answer` (one at a time) and replies with what it returns.
    static Result<AuthGuard> start(Answerer answer);

    bool active() const { return relay_ != nullptr; }
    // The socket's path and the token the client must present; empty for an empty guard.
    std::string endpoint() const;
    std::string_view token() const;
    // The run's prompt time (zero for ever for an empty guard), for ssh_manager::WaitClock.
    std::shared_ptr<const PromptTime> prompt_time() const { return prompt_time_; }
    // Measures the prompt time on `clock` (a run whose wait reads an injected clock).
    void measure_with(const clock::Clock& clock) {
        if (prompt_time_) prompt_time_->use_clock(clock);
    }

    // Stops accepting, waits for a request in progress to be replied to, closes the socket and
    // removes it and its folder. Safe to call more than once.
    void release();
    // Runs first when the guard is released, once: the owner ends what a request in progress
    // may be waiting on (the run's prompts at the broker), so that release does not wait for it.
    void set_on_release(std::function<void()> action) { on_release_ = std::move(action); }

  private:
    std::function<void()> on_release_;
    std::unique_ptr<Relay> relay_;
    std::shared_ptr<PromptTime> prompt_time_;
};

namespace testing {

// Replaces the OS random source that draws folder names and tokens; an empty function restores
// it. Not thread-safe: for tests, set before any guard starts.
using RandomSource = std::function<void(std::span<std::byte>)>;
void set_random_source(RandomSource source);

}  // namespace testing
}  // namespace klv::auth_prompt
