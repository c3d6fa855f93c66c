#include "terminal/commands/stream.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "app/connect_server/connect_server.hpp"
#include "app/startup_report/startup_report.hpp"
#include "audit_log/outcome.hpp"
#include "base/try.hpp"
#include "inventory/external_secrets.hpp"
#include "recording/registry.hpp"
#include "ssh/askpass_env.hpp"
#include "terminal/commands/commands.hpp"
#include "terminal/commands/output.hpp"
#include "terminal/consoles/serial_port.hpp"
#include "terminal/consoles/telnet.hpp"
#include "terminal/engine/input_buffer.hpp"

namespace klv::commands::pty {

namespace {

using dispatch::AppHandle;
using dispatch::Arg;
using dispatch::ChannelArg;
using session_recording::SessionRecordings;

std::string trimmed_or_empty(const std::optional<std::string>& text) {
    if (!text) return {};
    const auto first = text->find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text->find_last_not_of(" \t\r\n\f\v");
    return text->substr(first, last - first + 1);
}

std::optional<std::string> text_or_null(const std::optional<std::string>& text) {
    auto kept = trimmed_or_empty(text);
    if (kept.empty()) return std::nullopt;
    return kept;
}

// The order of the port list: the name without its trailing digits (ASCII case ignored), the
// digits as a number (0 when none or too large), then the whole name.
struct PortKey {
    std::string prefix;
    std::uint64_t number = 0;
    std::string_view name;

    explicit PortKey(std::string_view port) : name(port) {
        auto digits = port.size();
        while (digits > 0 && port[digits - 1] >= '0' && port[digits - 1] <= '9')
            --digits;
        prefix = std::string(port.substr(0, digits));
        for (auto& c : prefix)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const auto tail = port.substr(digits);
        if (!tail.empty()) {
            const auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), number);
            if (ec != std::errc() || end != tail.data() + tail.size()) number = 0;
        }
    }
    bool operator<(const PortKey& other) const {
        if (prefix != other.prefix) return prefix < other.prefix;
        if (number != other.number) return number < other.number;
        return name < other.name;
    }
};

struct ConsoleArgs {
    std::string session_id;
    std::string server_id;
    std::uint16_t cols;
    std::uint16_t rows;
};

// The opening of a serial line or telnet connection for a loaded profile.
using Connector = std::function<std::expected<StreamSession, DomainError>(
    const models::Server& server, const ConsoleArgs& args)>;

// The road both console commands take: lock, audit event, profile with policy and grant, the
// profile's protocol, the connector, the hand-over; the audit row whatever happened, and the
// history row once it runs.
std::expected<void, DomainError> open_console(AppHandle app, AppState& state, PtyManager& pty,
                                              SessionRecordings& recordings,
                                              const ConsoleArgs& args,
                                              std::shared_ptr<dispatch::OutputChannel> channel,
                                              std::string_view kind, std::string_view label,
                                              const Connector& connect) {
    KLV_TRY(require_unlocked(state));
    audit_log::AuditEvent event(audit_log::AuditAction::kTerminalOpen);
    event.server_id = args.server_id;
    event.detail = std::string(kind);
    auto opened = [&]() -> std::expected<void, DomainError> {
        KLV_TRY(check_session_id(args.session_id));
        auto server = KLV_TRY(connect_server::connect_server(
            state, args.server_id, {fmt::format("protocols.{}", kind)},
            connect_server::GrantCapability::terminal));
        KLV_TRY(require_profile_protocol(server.protocols, kind, label));
        auto stream = KLV_TRY(connect(server, args));
        return start_stream_session(app, state, pty, recordings, args.session_id, server, kind,
                                    std::move(stream), args.cols, args.rows, std::move(channel));
    }();
    KLV_TRY(audit_log::observe(std::move(event), std::move(opened)));
    record_session_opened(state, pty, args.session_id, args.server_id, kind);
    return {};
}

std::expected<StreamSession, DomainError> open_serial(const models::Server& server,
                                                      const ConsoleArgs&) {
    const auto& settings = server.console_options.serial;
    if (!settings) return std::unexpected(DomainError::validation("serial", kNoSerialPortMessage));
    if (auto invalid = settings->validate()) return std::unexpected(DomainError::remote(*invalid));
    auto port = serial_port::open(*settings);
    if (!port)
        return std::unexpected(
            connect_server::remote_error(serial_console::open_error(settings->port, port.error())));
    auto line = serial_port::line(std::move(*port));
    if (!line)
        return std::unexpected(
            connect_server::remote_error(serial_console::open_error(settings->port, line.error())));
    return StreamSession{std::move(line->reader), std::move(line->writer),
                         std::move(line->control)};
}

std::expected<StreamSession, DomainError> open_telnet(const models::Server& server,
                                                      const ConsoleArgs& args) {
    if (!server.route.empty())
        return std::unexpected(DomainError::validation("server", kTelnetRouteMessage));
    const auto port = server.console_options.telnet_port.value_or(kDefaultTelnetPort);
    auto connection = telnet::open(server.host, port, args.cols, args.rows);
    if (!connection) return std::unexpected(connect_server::remote_error(connection.error()));
    return StreamSession{std::move(connection->reader), std::move(connection->writer),
                         std::move(connection->control)};
}

}  // namespace

std::expected<void, DomainError> require_profile_protocol(const std::vector<std::string>& protocols,
                                                          std::string_view protocol,
                                                          std::string_view label) {
    if (std::find(protocols.begin(), protocols.end(), protocol) != protocols.end()) return {};
    return std::unexpected(
        DomainError::validation("server", fmt::format("{}{}", label, kNotEnabledSuffix)));
}

std::expected<void, DomainError> start_stream_session(
    AppHandle app, AppState& state, PtyManager& pty, SessionRecordings& recordings,
    std::string_view session_id, const models::Server& server, std::string_view kind,
    StreamSession stream, std::uint16_t cols, std::uint16_t rows,
    std::shared_ptr<dispatch::OutputChannel> output) {
    const session_recording::RecordingMeta meta{.session_id = std::string(session_id),
                                                .kind = std::string(kind),
                                                .server_id = server.id,
                                                .server_name = server.name,
                                                .environment = server.environment};
    // A refusal here drops the stream, which closes the line or connection.
    auto slot = KLV_TRY(prepare_recording(state, recordings, session_id, meta, cols, rows));
    auto sink = output_sink(session_id, std::move(output));
    auto session_output = channel_output(app, std::string(session_id), sink, nullptr, slot);
    const auto undo = [&] {
        forget_sink(session_id, sink);
        (void)recordings.detach_if_same(session_id, slot);
    };

    // The stored password is masked in what the console shows; one kept by an outside manager
    // is not fetched for this.
    std::optional<InputBuffer> secret;
    if (!external_secrets::of(server)) {
        if (auto stored = ssh_manager::interactive_password(server); stored && *stored)
            secret.emplace(std::move((*stored)->password));
    }

    const auto generation = pty.next_generation();
    auto reservation = pty.reserve(session_id, generation);
    if (!reservation) {
        stream.control->shutdown();
        undo();
        return std::unexpected(connect_server::remote_error(reservation.error()));
    }
    SessionParts parts;
    parts.mask_secret = std::move(secret);
    parts.reader = std::move(stream.reader);
    parts.writer = std::move(stream.writer);
    parts.backend = std::shared_ptr<StreamControl>(std::move(stream.control));
    parts.encoding = encoding_of(server.console_options.encoding);
    auto started = pty.run_session(session_id, generation, std::move(*reservation),
                                   std::move(parts), std::move(session_output));
    if (!started) {
        undo();
        return std::unexpected(connect_server::remote_error(started.error()));
    }
    return {};
}

std::expected<std::vector<SerialPortSummary>, DomainError> serial_ports() {
    auto ports = serial_port::list_ports();
    if (!ports) {
        startup_report::warn(
            fmt::format("could not list serial ports: {}", ports.error().display()));
        return std::unexpected(DomainError::internal(ports.error()));
    }
    std::vector<SerialPortSummary> list;
    for (auto& port : *ports) {
        if (!models::is_serial_port_name(port.name)) continue;
        list.push_back({.name = std::move(port.name),
                        .kind = std::string(serial_port::kind_name(port.kind)),
                        .product = text_or_null(port.product),
                        .manufacturer = text_or_null(port.manufacturer),
                        .serial_number = text_or_null(port.serial_number),
                        .vid = port.vid,
                        .pid = port.pid});
    }
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return PortKey(a.name) < PortKey(b.name);
    });
    list.erase(std::unique(list.begin(), list.end(),
                           [](const auto& a, const auto& b) { return a.name == b.name; }),
               list.end());
    return list;
}

void register_console_commands(dispatch::CommandTable& table) {
    table.add_blocking("pty_spawn_serial",
                       [](AppHandle app, AppState& state, PtyManager& pty,
                          SessionRecordings& recordings, Arg<"session_id", std::string> session_id,
                          Arg<"server_id", std::string> server_id, Arg<"cols", std::uint16_t> cols,
                          Arg<"rows", std::uint16_t> rows, ChannelArg<"output"> output) {
                           return open_console(app, state, pty, recordings,
                                               {*session_id, *server_id, *cols, *rows},
                                               output.channel, "serial", kSerialLabel, open_serial);
                       });
    table.add_blocking("pty_spawn_telnet",
                       [](AppHandle app, AppState& state, PtyManager& pty,
                          SessionRecordings& recordings, Arg<"session_id", std::string> session_id,
                          Arg<"server_id", std::string> server_id, Arg<"cols", std::uint16_t> cols,
                          Arg<"rows", std::uint16_t> rows, ChannelArg<"output"> output) {
                           return open_console(app, state, pty, recordings,
                                               {*session_id, *server_id, *cols, *rows},
                                               output.channel, "telnet", kTelnetLabel, open_telnet);
                       });
    table.add_blocking(
        "serial_ports_list",
        [](AppState& state) -> std::expected<std::vector<SerialPortSummary>, DomainError> {
            KLV_TRY(require_unlocked(state));
            return serial_ports();
        });
}

}  // namespace klv::commands::pty
