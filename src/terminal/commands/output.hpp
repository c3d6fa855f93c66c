#pragma once
// The terminal side of a session's output: the page's channel with the recent output and the end
// of the session kept beside it (`OutputSink`, in the process-wide map `OUTPUTS`), so that a
// reloaded page or another window can take the session over (`pty_attach`), and the session's
// `PtyOutput`, which hands each event of the engine's output thread to the AI control screen, the
// recording and the page, in that order.
//
// Messages on a channel: live output is a binary frame of the bytes as the engine gave them; the
// end is the JSON text {"exit":code} (null without a code; a failed stream adds
// "error":"<why>" beside a null code; an ssh that refused a host key adds "refused":<the
// DomainError of that refusal>, on which the page opens its review); a take-over channel first gets
// {"replay":"<Base64 of the backlog>","sent":<bytes of output so far>}, and the channel it
// replaces gets {"moved":true} before its end. The page step never waits on the channel: a page
// that cannot take a chunk has its channel closed, and its re-attach replays what it missed.
//
// Locks: OUTPUTS only to look up, insert or remove; the screen entry's lock, a slot's recorder
// lock and a sink's lock one after the other, never two at once; no send ever waits while the
// sink's lock is held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/channel.hpp"
#include "app/dispatch/command_table.hpp"
#include "app/dispatch/state_registry.hpp"
#include "base/error.hpp"
#include "recording/format.hpp"
#include "recording/recorder.hpp"
#include "store/domain_error/domain_error.hpp"
#include "terminal/engine/pty_manager.hpp"
#include "terminal/screen/registry.hpp"

namespace klv::session_recording {
class SessionRecordings;
}

namespace klv::commands::pty {

// At most this much recent output is kept for a take-over, or the one newest chunk when it alone
// is larger.
inline constexpr std::size_t kBacklogLimit = 262144;

inline constexpr std::string_view kSessionEndedMessage = "this terminal session has ended";
inline constexpr std::string_view kSessionActiveMessage = "terminal session id is already active";

// One message of a session's channel.
struct Frame {
    dispatch::FrameKind kind = dispatch::FrameKind::binary;
    std::string body;
};

// The message of an engine event: the bytes for output, {"exit":code|null} for the end.
Frame channel_message(const PtyEvent& event);

class OutputSink {
  public:
    explicit OutputSink(std::shared_ptr<dispatch::OutputChannel> channel)
        : channel_(std::move(channel)) {}
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    // The page step of one chunk: counted, kept in the backlog and sent at once. A channel that
    // cannot take it is closed; the chunk stays in the backlog.
    void output(std::string_view bytes);
    // The end: remembered, then the exit message and the channel's end. `error`: why a stream
    // failed, sent as the message's "error" beside a null exit.
    void exit(std::optional<std::uint32_t> code, std::optional<std::string> error = std::nullopt);
    // The session ended because ssh refused a host key: the exit message carries this refusal
    // (a DomainError on "host_identity"). Called before the end; later calls replace it.
    void refuse(const DomainError& refusal);
    // Replays the backlog (and the end, if any) on `channel` and makes it the session's channel;
    // the one it replaces is told {"moved":true} and closed. A failed send keeps the old channel
    // and is the error.
    Status take_over(std::shared_ptr<dispatch::OutputChannel> channel);

    struct View {
        std::uint64_t total_sent = 0;
        std::size_t backlog_bytes = 0;
        std::size_t backlog_chunks = 0;
        bool ended = false;
        std::optional<std::uint32_t> code;
    };
    View view() const;
    // Ends the page's channel (the terminal was closed).
    void close_channel();

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<dispatch::OutputChannel> channel_;
    std::deque<std::string> backlog_;
    std::size_t backlog_bytes_ = 0;
    std::uint64_t total_sent_ = 0;
    // Set once, at the end: the exit code when the engine knows it.
    std::optional<std::optional<std::uint32_t>> exit_;
    std::optional<std::string> exit_error_;
    std::optional<std::string> refused_;  // the refusal's JSON text
};

// ---- the process-wide map of sinks, by session id ----

// A new sink on `channel` under the id; an earlier sink of the id is replaced.
std::shared_ptr<OutputSink> output_sink(std::string_view session_id,
                                        std::shared_ptr<dispatch::OutputChannel> channel);
// Removes the id's entry only when it holds this very sink.
void forget_sink(std::string_view session_id, const std::shared_ptr<OutputSink>& sink);
// The id's sink, or null.
std::shared_ptr<OutputSink> find_sink(std::string_view session_id);
// Removes the id's entry, whatever it holds; the removed sink or null.
std::shared_ptr<OutputSink> take_sink(std::string_view session_id);

// ---- one session's output ----

// The session's `PtyOutput`: each output chunk goes to the screen entry (when there is one), the
// recording slot and the sink; the end marks the screen ended, detaches the recording and sends
// the exit. `on_exit` closes the session's history row. AppState and the recording registry are
// looked up here, once, and held weakly: the end may come after the engine was shut down. With
// both a screen entry and a slot, the slot's first frame is the entry's picture of the screen, so
// that a recording started later begins with what the session shows.
PtyOutput channel_output(dispatch::AppHandle app, std::string session_id,
                         std::shared_ptr<OutputSink> sink,
                         std::shared_ptr<terminal::screen::ScreenEntry> screen,
                         std::shared_ptr<session_recording::Slot> slot);

// Closes the `sessions` row of a session that ended by itself; a failure is dropped.
void record_pty_session_closed(dispatch::AppHandle app, std::string_view session_id);
// Opens the `sessions` row of a session that has just started (closed at once when the session
// has already ended); a failure is a warning in the log.
void record_session_opened(AppState& state, PtyManager& pty, std::string_view session_id,
                           std::string_view server_id, std::string_view kind);

// Attaches the session to the recording registry, starting its recording when the plan asks for
// it; the session's slot.
std::expected<std::shared_ptr<session_recording::Slot>, DomainError> prepare_recording(
    AppState& state, session_recording::SessionRecordings& recordings, std::string_view session_id,
    const session_recording::RecordingMeta& meta, std::uint16_t cols, std::uint16_t rows);

// `pty_attach`: the session's output moves to `channel`, after a replay of its backlog.
std::expected<void, DomainError> attach(PtyManager& pty, std::string_view session_id,
                                        std::shared_ptr<dispatch::OutputChannel> channel);

}  // namespace klv::commands::pty
