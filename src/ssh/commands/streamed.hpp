#pragma once
// Streamed remote runs as the page sees them: run ids, the log-streaming core that sends a run's
// output lines and its end summary on the page's channel, and the commands snippet_run,
// snippet_cancel and logs_stream.
//
// The channel carries JSON frames: {"event":"output","data":{"stream":"stdout"|"stderr",
// "text":...}} for each piece of output, and {"event":"finished","data":<StreamSummary>} last.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/dispatch/channel.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/server.hpp"
#include "ssh/remote_stream.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::remote {

inline constexpr std::size_t kMaxRunIdLen = 64;
inline constexpr std::string_view kRunIdMessage = "run id must be 1-64 letters, digits, '-' or '_'";
inline constexpr std::string_view kRunInProgressMessage =
    "a run with this id is already in progress";

// 1 to 64 ASCII letters, digits, "-" and "_"; else validation on "runId".
std::expected<void, DomainError> validate_run_id(std::string_view run_id);

// The limits of a log stream: per stream, and for the whole run.
struct LogLimits {
    std::size_t stream_cap = 8 * 1024 * 1024;
    std::chrono::milliseconds limit = std::chrono::hours{1};
};

// One message of a streamed run's channel: a piece of output, or the finished summary.
struct OutputPiece {
    remote_stream::Stream stream = remote_stream::Stream::out;
    std::string text;
};
using SnippetEvent = std::variant<OutputPiece, remote_stream::StreamSummary>;

// The message's JSON text, as the channel carries it.
std::string event_json(const SnippetEvent& event);

// Registers the run id (an id already running is refused), runs `command_line` on the server in
// command mode under the remote guard and sends each output piece on `events` as it comes. A
// stream that reaches its cap is marked cut and the run cancelled; the time limit ends it as
// timed out; a channel the page has closed (or a send that fails) cancels it. The summary is
// sent as the last message and the channel closed; the id is unregistered whatever the outcome.
std::expected<remote_stream::StreamSummary, DomainError> stream_log(const models::Server& server,
                                                                    std::string_view run_id,
                                                                    std::string_view command_line,
                                                                    dispatch::OutputChannel& events,
                                                                    const LogLimits& limits = {});

// The remote command line of logs_stream: the whole journal, a unit's, or a log file's tail.
std::expected<std::string, DomainError> logs_command_line(const std::optional<std::string>& unit,
                                                          const std::optional<std::string>& path,
                                                          std::optional<std::int64_t> lines);

// snippet_run, snippet_cancel, logs_stream.
void register_streamed_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::remote
