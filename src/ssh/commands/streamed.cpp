#include "ssh/commands/streamed.hpp"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/risk.hpp"
#include "app/connect_server/connect_server.hpp"
#include "app/dispatch/app_state.hpp"
#include "audit_log/event.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "models/environment.hpp"
#include "models/record.hpp"
#include "os/shell.hpp"
#include "runbooks/substitution.hpp"

namespace klv::commands::remote {
namespace {

using remote_stream::Stream;
using remote_stream::StreamSummary;

// Made on first use rather than by a static initialiser at every start of the executable.
const std::vector<std::string>& remote_command_keys() {
    static const std::vector<std::string> keys = {"protocols.ssh", "execution.remote_commands"};
    return keys;
}

constexpr std::size_t kMaxUnitLen = 256;
constexpr std::size_t kMaxLogPathLen = 4096;
constexpr std::int64_t kDefaultLines = 200;
constexpr std::int64_t kMaxLines = 10000;
constexpr std::string_view kUnitMessage =
    "a systemd unit name is letters, digits and @ . _ : -, and does not start with -";
constexpr std::string_view kPathMessage = "the log file must be an absolute path on one line";
constexpr std::string_view kLinesMessage = "the number of lines must be between 1 and 10,000";
constexpr std::string_view kUnitOrPathMessage = "give a systemd unit or a log file, not both";

bool ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool valid_unit(std::string_view unit) {
    if (unit.empty() || unit.size() > kMaxUnitLen || unit.front() == '-') return false;
    for (char c : unit)
        if (!ascii_alnum(c) && c != '@' && c != '.' && c != '_' && c != ':' && c != '-')
            return false;
    return true;
}

bool valid_log_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxLogPathLen || path.front() != '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// The audit detail of a streamed run's end: how it stopped, or its exit status.
std::string summary_detail(const StreamSummary& summary) {
    if (summary.cancelled) return "cancelled";
    if (summary.timed_out) return "timed_out";
    if (summary.exit_code) return fmt::format("exit {}", *summary.exit_code);
    return "ended by a signal";
}

}  // namespace

std::expected<void, DomainError> validate_run_id(std::string_view run_id) {
    bool ok = !run_id.empty() && run_id.size() <= kMaxRunIdLen;
    for (char c : run_id)
        ok = ok && (ascii_alnum(c) || c == '-' || c == '_');
    if (!ok) return std::unexpected(DomainError::validation("runId", kRunIdMessage));
    return {};
}

std::string event_json(const SnippetEvent& event) {
    if (const auto* summary = std::get_if<StreamSummary>(&event))
        return R"({"event":"finished","data":)" + records::write(*summary) + "}";
    const auto& piece = std::get<OutputPiece>(event);
    nlohmann::ordered_json message = {
        {"event", "output"},
        {"data",
         {{"stream", piece.stream == Stream::out ? "stdout" : "stderr"}, {"text", piece.text}}}};
    return message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<StreamSummary, DomainError> stream_log(const models::Server& server,
                                                     std::string_view run_id,
                                                     std::string_view command_line,
                                                     dispatch::OutputChannel& events,
                                                     const LogLimits& limits) {
    auto held = remote_stream::hold(run_id);
    if (!held) {
        events.close();
        return std::unexpected(DomainError::validation("runId", kRunInProgressMessage));
    }
    const child_cancel::Flag& flag = held->flag();
    remote_stream::StreamOptions options;
    options.limit = limits.limit;
    options.stream_cap = limits.stream_cap;
    options.cancel_at_cap = true;
    // A page that has gone (its channel closed) ends the run as cancelled, output or not.
    options.on_tick = [&] {
        if (events.closed()) flag->store(true);
    };
    const auto sink = [&](Stream stream, std::string_view text) {
        if (!events.send_frame(dispatch::FrameKind::json,
                               event_json(OutputPiece{stream, std::string(text)})))
            flag->store(true);
    };
    auto summary = connect_server::remote_err(remote_stream::run_streaming(
        server, ssh_manager::RunMode::command, command_line, flag, options, sink));
    if (summary) (void)events.send_frame(dispatch::FrameKind::json, event_json(*summary));
    events.close();
    return summary;
}

std::expected<std::string, DomainError> logs_command_line(const std::optional<std::string>& unit,
                                                          const std::optional<std::string>& path,
                                                          std::optional<std::int64_t> lines) {
    if (unit && !valid_unit(*unit))
        return std::unexpected(DomainError::validation("unit", kUnitMessage));
    if (path && !valid_log_path(*path))
        return std::unexpected(DomainError::validation("path", kPathMessage));
    if (unit && path) return std::unexpected(DomainError::validation("path", kUnitOrPathMessage));
    const std::int64_t n = lines.value_or(kDefaultLines);
    if (n < 1 || n > kMaxLines)
        return std::unexpected(DomainError::validation("lines", kLinesMessage));
    const std::string count = shell::quote(std::to_string(n));
    if (path) return fmt::format("tail -n {} -F {}", count, shell::quote(*path));
    std::string line = fmt::format("journalctl --no-pager -f -n {}", count);
    if (unit) line += " -u " + shell::quote(*unit);
    return line;
}

void register_streamed_commands(dispatch::CommandTable& table) {
    using dispatch::Arg;
    using dispatch::ChannelArg;

    table.add_blocking(
        "snippet_run",
        [](AppState& state, Arg<"run_id", std::string> run_id,
           Arg<"server_id", std::string> server_id, Arg<"command", std::string> command,
           Arg<"production_confirmed", std::optional<bool>> production_confirmed,
           Arg<"destructive_confirmed", std::optional<bool>> destructive_confirmed,
           ChannelArg<"on_event"> events) -> std::expected<StreamSummary, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(validate_run_id(*run_id));
            auto server =
                KLV_TRY(connect_server::connect_server(state, *server_id, remote_command_keys(),
                                                       connect_server::GrantCapability::commands));
            // Only the defaults written in the placeholders are used; a name left without
            // one refuses the run.
            auto rendered = KLV_TRY(klv::runbooks::substitute_with(*command, {}, true));
            if (!rendered.unresolved.empty()) {
                return std::unexpected(DomainError::validation(
                    "command", "fill in the snippet values first: " +
                                   fmt::format("{}", fmt::join(rendered.unresolved, ", "))));
            }
            // The confirmations every other run asks for, held here too, so that a page that
            // forgets to ask cannot run the snippet.
            if (environment::is_production(server.environment) &&
                !production_confirmed->value_or(false))
                return std::unexpected(DomainError::validation(
                    "productionConfirmed",
                    "production targets require explicit production confirmation"));
            if (ai_control::approval::is_destructive(rendered.command) &&
                !destructive_confirmed->value_or(false))
                return std::unexpected(DomainError::validation(
                    "destructiveConfirmed",
                    "destructive commands require an additional explicit confirmation"));
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kRemoteRun)
                             .with_server(server.id)
                             .with_command(rendered.command);
            auto summary = stream_log(server, *run_id, rendered.command, *events);
            if (summary) event.detail = summary_detail(*summary);
            return audit_log::observe(std::move(event), std::move(summary));
        });

    table.add_synchronous(
        "snippet_cancel",
        [](AppState& state, Arg<"run_id", std::string> run_id) -> std::expected<bool, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(validate_run_id(*run_id));
            return remote_stream::cancel(*run_id);
        });

    table.add_blocking(
        "logs_stream",
        [](AppState& state, Arg<"run_id", std::string> run_id,
           Arg<"server_id", std::string> server_id, Arg<"unit", std::optional<std::string>> unit,
           Arg<"path", std::optional<std::string>> path,
           Arg<"lines", std::optional<std::int64_t>> lines,
           ChannelArg<"on_event"> events) -> std::expected<StreamSummary, DomainError> {
            KLV_TRY(require_unlocked(state));
            KLV_TRY(validate_run_id(*run_id));
            auto command_line = KLV_TRY(logs_command_line(*unit, *path, *lines));
            auto server =
                KLV_TRY(connect_server::connect_server(state, *server_id, remote_command_keys(),
                                                       connect_server::GrantCapability::commands));
            auto event = audit_log::AuditEvent(audit_log::AuditAction::kRemoteRun)
                             .with_server(server.id)
                             .with_command(command_line)
                             .with_detail("logs");
            return audit_log::observe(std::move(event),
                                      stream_log(server, *run_id, command_line, *events));
        });
}

}  // namespace klv::commands::remote
