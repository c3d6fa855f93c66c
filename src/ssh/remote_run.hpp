#pragma once
// The supervised remote launcher: every non-interactive run over the system ssh goes through one
// loop that bounds its output, stops it on a time limit or a cancel flag, ends the remote side
// through the remote guard, and returns what was captured, redacted, with the runner's notes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/command_output.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "ssh/capture.hpp"
#include "ssh/ssh_args.hpp"

namespace klv::auth_prompt {
class PromptTime;
}

namespace klv::ssh_manager {

// Measures a run's time against its limit. Time spent waiting in credential prompts (one in
// progress included) does not count: a clock tied to a run's askpass relay (its guard's
// `prompt_time()`) subtracts the relay's prompt time; an untied clock is plain elapsed time.
// Thread-safe.
class WaitClock {
  public:
    using Duration = std::chrono::steady_clock::duration;

    WaitClock() = default;
    explicit WaitClock(std::shared_ptr<const auth_prompt::PromptTime> prompts);
    // The same on an injected clock (which the prompt time must measure on too).
    WaitClock(std::shared_ptr<const auth_prompt::PromptTime> prompts, const clock::Clock& clock);

    // The time since `start` minus the time spent in prompts, never below zero.
    Duration elapsed_since(std::chrono::steady_clock::time_point start) const;
    // The same in whole milliseconds (seconds * 1000 + nanoseconds / 1,000,000), saturating.
    std::uint64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) const;

  private:
    std::atomic<std::int64_t> prompt_ns_{0};
    std::shared_ptr<const auth_prompt::PromptTime> prompts_;
    const clock::Clock* clock_ = nullptr;
};

// What one remote run produced. stdout and stderr are text (invalid UTF-8 as U+FFFD), each
// capped at 4 MiB with the truncation note, redacted; exit_code is -1 when a signal ended ssh or
// the runner killed it, 255 is ssh's own failure; `interrupted` is set when the runner stopped
// the run (time limit, cancel) or could not deliver the whole text, and then stderr ends with the
// note.
struct RemoteRun {
    std::string stdout_text;
    std::string stderr_text;
    std::int32_t exit_code = -1;
    bool success = false;
    bool interrupted = false;

    models::CommandOutput output() const& { return {stdout_text, stderr_text, exit_code, success}; }
    models::CommandOutput output() && {
        return {std::move(stdout_text), std::move(stderr_text), exit_code, success};
    }
    operator models::CommandOutput() const& { return output(); }
    operator models::CommandOutput() && { return std::move(*this).output(); }

    bool operator==(const RemoteRun&) const = default;
};

struct RunOptions {
    // The run never brings a prompt to the window: ssh runs in batch mode unless the server's
    // login is by stored password, which is still supplied.
    bool unattended = false;
    // Reserved: no caller gives it a meaning, and it changes nothing.
    bool reserved = false;
};

// The default limit of run_script_via and run_script_unattended.
inline constexpr std::chrono::seconds kScriptLimit{120};

// Runs `text` on the server over its route: in command mode as the remote command line, in
// script mode on the standard input of "/bin/sh -s" (a final line feed added when missing).
// Stops after `limit` or when `cancel` is raised, killing the local process tree; the remote
// guard then ends the remote one. A non-zero exit is a run, not an error; the error is for ssh
// that cannot be built, started or waited for.
Result<RemoteRun> run_remote_with(const models::Server& server, const Route& route, RunMode mode,
                                  std::string_view text, const child_cancel::Flag& cancel,
                                  std::chrono::seconds limit, RunOptions options = {});

// Supervises an ssh command as built for a run (the guarded remote command last, the guard's
// input beside it): the loop of run_remote_with.
Result<RemoteRun> run_supervised(const SshCommand& command, const child_cancel::Flag& cancel,
                                 std::chrono::seconds limit);

// Adds the guarded "/bin/sh -s" to a prepared ssh command (options and destination, for example
// over a control master) and feeds it the script.
Result<RemoteRun> run_prepared_supervised(const SshCommand& prepared, std::string_view script,
                                          const child_cancel::Flag& cancel,
                                          std::chrono::seconds limit);

// Script mode over the server's route, no cancel flag, 120 s, prompts allowed.
Result<RemoteRun> run_script_via(const models::Server& server, std::string_view script);
// As run_script_via, unattended.
Result<RemoteRun> run_script_unattended(const models::Server& server, std::string_view script);
// Script mode with the caller's flag and limit.
Result<RemoteRun> run_script_cancellable(const models::Server& server, std::string_view script,
                                         const child_cancel::Flag& cancel,
                                         std::chrono::seconds limit);
// Command mode with the caller's flag and limit.
Result<RemoteRun> run_remote_cancellable(const models::Server& server, std::string_view command,
                                         const child_cancel::Flag& cancel,
                                         std::chrono::seconds limit);

// For callers that treat a stopped or unreachable run as a failure: an error with the note's
// text when the run was interrupted, an error with ssh's last non-empty standard-error line when
// the exit code is 255, otherwise the output.
std::expected<models::CommandOutput, Error> strict_outcome(const RemoteRun& run);
// The same for an output alone: interrupted is read from its last standard-error line, a note of
// the runner, on an unsuccessful run.
std::expected<models::CommandOutput, Error> strict_outcome(models::CommandOutput output);

}  // namespace klv::ssh_manager
