// The supervised remote launcher.
#include "ssh/remote_run.hpp"

#include <cstring>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "ssh/askpass_env.hpp"
#include "ssh/askpass_relay.hpp"
#include "ssh/remote_guard.hpp"
#include "store/redaction/redaction.hpp"

namespace klv::ssh_manager {
namespace {

using Clock = std::chrono::steady_clock;

// A stream cut at the limit may end inside a UTF-8 sequence; that tail is the cut's doing, not
// the child's, so it goes rather than becoming U+FFFD.
void drop_cut_sequence(std::string& bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, n); ++back) {
        const auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        const std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
        if (len > back) bytes.resize(n - back);
        return;
    }
}

// Decoded, capped and redacted text of one stream, made in place where it can: a run keeps at
// most one more copy of a stream than its capture. A cut stream is redacted before the note goes
// on, and whatever its end holds of the beginning of a secret is removed: the rest of that
// secret lies past the cut, where the redactor cannot see it.
std::string stream_text(BoundedRead read, std::string_view name) {
    if (read.cut) drop_cut_sequence(read.bytes);
    std::string text =
        utf8::is_valid(read.bytes) ? std::move(read.bytes) : utf8::to_lossy(read.bytes);
    read.bytes = {};
    if (redaction::contains_known_secret(text)) text = redaction::redact(text);
    if (!read.cut) return text;
    text.resize(text.size() - std::min(text.size(), redaction::partial_secret_suffix_len(text)));
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += truncation_note(name);
    return text;
}

// A note of the runner, on a line of its own.
void append_note(std::string& err, std::string_view note) {
    if (!err.empty() && err.back() != '\n') err += '\n';
    err += note;
    err += '\n';
}

RemoteRun finish(detail::Supervised run) {
    RemoteRun result;
    result.stdout_text = stream_text(std::move(run.out), "stdout");
    result.stderr_text = stream_text(std::move(run.err), "stderr");
    // When ssh fails on its own (255, say a refused connection) it may end before it read its
    // input, or just after; its own error line then says why the text did not arrive, and stays
    // the last line that strict_outcome reports.
    if (run.delivery_error && run.status.exit_code == 255 && run.status.term_signal == 0 &&
        run.note == StopNote::none)
        run.delivery_error.reset();
    if (run.delivery_error)
        append_note(result.stderr_text,
                    fmt::format("{}: {}", models::kUndeliveredNote, *run.delivery_error));
    if (run.note != StopNote::none) append_note(result.stderr_text, note_text(run.note));
    result.interrupted = run.delivery_error.has_value() || run.note != StopNote::none;
    const bool killed = run.note != StopNote::none || run.status.term_signal != 0;
    result.exit_code = killed ? -1 : run.status.exit_code;
    result.success = result.exit_code == 0 && !result.interrupted;
    // Both streams were redacted above, one at a time (redact_command_output would hold a copy
    // of both at once); the notes carry no secret.
    return result;
}

std::string_view trim_ascii(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

std::string_view last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    while (!text.empty()) {
        const auto at = text.rfind('\n');
        std::string_view line = at == std::string_view::npos ? text : text.substr(at + 1);
        if (!trim_ascii(line).empty()) return trim_ascii(line);
        if (at == std::string_view::npos) break;
        text = text.substr(0, at);
    }
    return {};
}

bool is_runner_note(std::string_view line) {
    return line == models::kTimeoutNote || line == models::kCancelledNote ||
           line.starts_with(models::kUndeliveredNote);
}

std::expected<models::CommandOutput, Error> strict(models::CommandOutput output, bool interrupted) {
    if (interrupted) return std::unexpected(Error(std::string(last_line(output.stderr_text))));
    if (output.exit_code == 255) {
        const auto line = last_line(output.stderr_text);
        if (line.empty()) return std::unexpected(Error("ssh failed with exit status 255"));
        return std::unexpected(Error(std::string(line)));
    }
    return output;
}

}  // namespace

WaitClock::WaitClock(std::shared_ptr<const auth_prompt::PromptTime> prompts)
    : prompts_(std::move(prompts)) {}

WaitClock::WaitClock(std::shared_ptr<const auth_prompt::PromptTime> prompts,
                     const clock::Clock& clock)
    : prompts_(std::move(prompts)), clock_(&clock) {}

WaitClock::Duration WaitClock::elapsed_since(Clock::time_point start) const {
    // Read before the clock, so that an open prompt's time never reaches past the span it is
    // taken from.
    const Duration prompts = prompts_ ? prompts_->spent() : Duration::zero();
    const auto now = clock_ ? clock_->now() : Clock::now();
    const auto spent = now - start - std::chrono::nanoseconds(prompt_ns_.load()) - prompts;
    return std::max(spent, Duration::zero());
}

std::uint64_t WaitClock::elapsed_ms_since(Clock::time_point start) const {
    const auto spent = elapsed_since(start);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(spent);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(spent - secs);
    const std::uint64_t s = std::uint64_t(secs.count());
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (s > kMax / 1000) return kMax;
    const std::uint64_t ms = s * 1000;
    const std::uint64_t extra = std::uint64_t(ns.count()) / 1'000'000;
    return ms > kMax - extra ? kMax : ms + extra;
}

namespace {

// The supervising loop over a started command, its limit measured on `clock`.
Result<RemoteRun> supervise_command(const SshCommand& command, const child_cancel::Flag& cancel,
                                    std::chrono::seconds limit, const WaitClock& clock) {
    std::vector<std::string> argv;
    argv.reserve(command.args.size() + 1);
    argv.push_back(command.program);
    argv.insert(argv.end(), command.args.begin(), command.args.end());
    auto child = spawn_piped(argv, command.env, command.new_session);
    if (!child) return std::unexpected(child.error().context("cannot start ssh"));
    detail::SuperviseOptions options;
    options.input = command.input;
    // The remote guard reads the end of its input as "the client is gone".
    options.keep_stdin_open = true;
    options.limit = limit;
    options.stop = cancel;
    options.clock = &clock;
    auto run = detail::supervise(std::move(*child), std::move(options));
    if (!run) return std::unexpected(run.error().context("cannot wait for ssh"));
    return finish(std::move(*run));
}

}  // namespace

Result<RemoteRun> run_supervised(const SshCommand& command, const child_cancel::Flag& cancel,
                                 std::chrono::seconds limit) {
    const WaitClock clock;
    return supervise_command(command, cancel, limit, clock);
}

Result<RemoteRun> run_prepared_supervised(const SshCommand& prepared, std::string_view script,
                                          const child_cancel::Flag& cancel,
                                          std::chrono::seconds limit) {
    auto guarded = remote_guard::wrap(RunMode::script, script);
    SshCommand command{prepared.program, prepared.args, std::move(guarded.input)};
    command.args.push_back(std::move(guarded.remote_command));
    return run_supervised(command, cancel, limit);
}

Result<RemoteRun> run_remote_with(const models::Server& server, const Route& route, RunMode mode,
                                  std::string_view text, const child_cancel::Flag& cancel,
                                  std::chrono::seconds limit, RunOptions options) {
    auto command = KLV_TRY(exec_argv_with(server, route, mode, text, options.unattended));
    auto guard = KLV_TRY(apply_auth_env_via(command, server, route, options.unattended));
    // Time the user spends answering a sign-in prompt is not the run's: the limit is measured
    // without it (a prompt itself expires, so the run still ends).
    const WaitClock clock(guard.prompt_time());
    auto run = supervise_command(command, cancel, limit, clock);
    // ssh has ended: its prompts can no longer be answered, so end the relay before returning.
    guard.release();
    // The script fed to the server may hold a secret (a runbook step's): no copy outlives the run.
    if (command.input) ::explicit_bzero(command.input->data(), command.input->size());
    return run;
}

Result<RemoteRun> run_script_via(const models::Server& server, std::string_view script) {
    return run_remote_with(server, server.route, RunMode::script, script, nullptr, kScriptLimit);
}

Result<RemoteRun> run_script_unattended(const models::Server& server, std::string_view script) {
    return run_remote_with(server, server.route, RunMode::script, script, nullptr, kScriptLimit,
                           {.unattended = true});
}

Result<RemoteRun> run_script_cancellable(const models::Server& server, std::string_view script,
                                         const child_cancel::Flag& cancel,
                                         std::chrono::seconds limit) {
    return run_remote_with(server, server.route, RunMode::script, script, cancel, limit);
}

Result<RemoteRun> run_remote_cancellable(const models::Server& server, std::string_view command,
                                         const child_cancel::Flag& cancel,
                                         std::chrono::seconds limit) {
    return run_remote_with(server, server.route, RunMode::command, command, cancel, limit);
}

std::expected<models::CommandOutput, Error> strict_outcome(const RemoteRun& run) {
    return strict(run.output(), run.interrupted);
}

std::expected<models::CommandOutput, Error> strict_outcome(models::CommandOutput output) {
    const bool interrupted = !output.success && is_runner_note(last_line(output.stderr_text));
    return strict(std::move(output), interrupted);
}

}  // namespace klv::ssh_manager
