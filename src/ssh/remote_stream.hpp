#pragma once
// Streamed remote runs: the process-wide registry of cancellable runs by run id, and the runner
// that hands a run's output to a sink line by line while it goes on.
//
// Every streamed run goes through the remote guard (ssh/remote_guard.hpp): killing the local ssh
// only closes the channel, and the guard then ends the remote process tree.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "os/process_group.hpp"
#include "ssh/capture.hpp"
#include "ssh/ssh_args.hpp"

namespace klv::remote_stream {

// ---- the run registry -------------------------------------------------------------------------

// Run id to cancel flag, under one lock. One registry serves every cancellable run (streamed
// runs, searches, transfers, diagnostics), so a run id is unique among all of them while they run.
class RunRegistry {
  public:
    // A fresh flag registered under `id`, or nothing when the id is already registered. Once the
    // exit sweep has begun the flag comes back already raised, so a run started during exit stops
    // at once.
    std::optional<child_cancel::Flag> register_run(std::string_view id);
    // Drops the registration; nothing happens for an id that is not registered.
    void unregister(std::string_view id);
    // Raises the flag of a registered run: true while the run lasts (also the second time).
    bool cancel(std::string_view id);
    // The exit sweep: raises every flag and every later registration's.
    void cancel_all();

    bool contains(std::string_view id) const;
    std::size_t size() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, child_cancel::Flag, std::less<>> runs_;
    bool stopping_ = false;
};

// The process-wide registry.
RunRegistry& RUNS();

inline std::optional<child_cancel::Flag> register_run(std::string_view id) {
    return RUNS().register_run(id);
}
inline void unregister(std::string_view id) {
    RUNS().unregister(id);
}
inline bool cancel(std::string_view id) {
    return RUNS().cancel(id);
}

// Keeps one run registered and unregisters it when it goes, whatever way the run ended.
class Registration {
  public:
    Registration(RunRegistry& registry, std::string id, child_cancel::Flag flag)
        : registry_(&registry), id_(std::move(id)), flag_(std::move(flag)) {}
    Registration(Registration&& other) noexcept
        : registry_(std::exchange(other.registry_, nullptr)),
          id_(std::move(other.id_)),
          flag_(std::move(other.flag_)) {}
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration& operator=(Registration&&) = delete;
    ~Registration() {
        if (registry_ != nullptr) registry_->unregister(id_);
    }

    const child_cancel::Flag& flag() const { return flag_; }
    const std::string& id() const { return id_; }

  private:
    RunRegistry* registry_;
    std::string id_;
    child_cancel::Flag flag_;
};

// register_run in RAII form; nothing when the id is taken.
std::optional<Registration> hold(std::string_view id, RunRegistry& registry = RUNS());

// ---- streamed runs ----------------------------------------------------------------------------

enum class Stream { out, err };
enum class Termination { cancelled, timed_out };

// How a streamed run ended. `exit_code` is ssh's exit status when it exited by itself, nothing
// when a signal ended it or the runner stopped it.
struct StreamSummary {
    std::optional<std::int32_t> exit_code;
    std::optional<Termination> termination;
    bool timed_out = false;
    bool cancelled = false;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    std::uint64_t duration_ms = 0;

    bool operator==(const StreamSummary&) const = default;
};

// Receives, on the thread that runs the stream, one or more complete lines with their line
// feeds (or a partial line that has waited 250 ms), masked and valid UTF-8.
using Sink = std::function<void(Stream, std::string_view text)>;

inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::milliseconds kPartialFlush{250};
inline constexpr std::size_t kLineLimit = 16 * 1024;
inline constexpr std::size_t kStreamCap = 512 * 1024;
inline constexpr std::chrono::seconds kDrainLimit{2};

struct StreamOptions {
    std::chrono::milliseconds limit{std::chrono::seconds{120}};
    // Bytes handed to the sink per stream; past it the stream's output is dropped and the
    // stream marked truncated.
    std::size_t stream_cap = kStreamCap;
    // At the cap, also raise the run's cancel flag (a log stream that would otherwise go on for
    // ever), rather than letting the run go on to its end.
    bool cancel_at_cap = false;
    // Called on the streaming thread at every turn of the loop (at least every 50 ms), for a
    // caller that must notice something besides the output, such as a page that has gone.
    std::function<void()> on_tick;
};

// Runs `script` on the server over its route (script mode, the remote guard), with the askpass
// environment, in a process group of its own; the limit is measured on the run's wait clock, so
// time spent in sign-in prompts does not count. Fails when the command cannot be built, the
// askpass environment cannot be prepared, ssh cannot be started or waiting fails.
Result<StreamSummary> run_script_streaming(const models::Server& server, std::string_view script,
                                           std::chrono::seconds limit,
                                           const child_cancel::Flag& cancel, const Sink& sink);

// The core of every streamed run, in either mode.
Result<StreamSummary> run_streaming(const models::Server& server, ssh_manager::RunMode mode,
                                    std::string_view text, const child_cancel::Flag& cancel,
                                    const StreamOptions& options, const Sink& sink);

namespace detail {
// Streams an already started child: writes `input` and keeps its standard input open until it
// ends, splits both outputs for the sink, stops it on the flag or the limit (measured with
// `clock` when given), and after its end reads on for at most 2 s.
Result<StreamSummary> stream_child(ssh_manager::PipedChild child, std::optional<std::string> input,
                                   const child_cancel::Flag& cancel, const StreamOptions& options,
                                   const ssh_manager::WaitClock* clock, const Sink& sink);

// The line splitter of one stream (exposed for the throughput benchmark).
class LineSplitter {
  public:
    explicit LineSplitter(std::size_t cap = kStreamCap) : cap_(cap) {}
    // Takes raw bytes; returns the complete lines ready for the sink (masked), possibly empty.
    std::string feed(std::string_view bytes);
    // The pending partial line (all of it at the stream's end, else what can go without
    // splitting a character or a secret), masked; empty when nothing is pending.
    std::string flush(bool at_end);
    bool pending() const { return !partial_.empty(); }
    bool truncated() const { return truncated_; }
    bool at_cap() const { return sent_ >= cap_; }

  private:
    std::string emit(std::string text);
    std::size_t cap_;
    std::size_t sent_ = 0;
    std::size_t line_len_ = 0;  // bytes of the current line seen so far (flushed ones included)
    bool skipping_ = false;     // dropping the rest of a cut line
    bool truncated_ = false;
    std::string partial_;
};
}  // namespace detail

}  // namespace klv::remote_stream

template <>
struct klv::records::Enum<klv::remote_stream::Termination> {
    static constexpr std::string_view name = "Termination";
    static constexpr std::array values = {
        std::pair{klv::remote_stream::Termination::cancelled, std::string_view("cancelled")},
        std::pair{klv::remote_stream::Termination::timed_out, std::string_view("timed_out")}};
};

template <>
struct klv::records::Schema<klv::remote_stream::StreamSummary> {
    using R = klv::remote_stream::StreamSummary;
    static constexpr std::string_view name = "StreamSummary";
    static constexpr auto fields = std::tuple{field("exit_code", &R::exit_code),
                                              field("termination", &R::termination),
                                              field("timed_out", &R::timed_out),
                                              field("cancelled", &R::cancelled),
                                              field("stdout_truncated", &R::stdout_truncated),
                                              field("stderr_truncated", &R::stderr_truncated),
                                              field("duration_ms", &R::duration_ms)};
};
