#pragma once
// Terminals over a byte stream that is already open, a serial line or a telnet connection: the
// protocol check of the profile and the hand-over of the stream to the engine, which the serial
// and telnet commands share (`pty_spawn_serial`, `pty_spawn_telnet`), and the record of a port
// the profile editor offers (`serial_ports_list`).
//
// A stream session gets the same output channel, recording, masking of the stored password and
// history row as an SSH terminal, but no screen entry for AI control and no password typing:
// nothing is ever typed into a console by itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "app/dispatch/channel.hpp"
#include "app/dispatch/command_table.hpp"
#include "models/record.hpp"
#include "models/server.hpp"
#include "store/domain_error/domain_error.hpp"
#include "terminal/engine/pty.hpp"
#include "terminal/engine/pty_manager.hpp"

namespace klv::session_recording {
class SessionRecordings;
}

namespace klv::commands::pty {

inline constexpr std::string_view kNotEnabledSuffix =
    " is not enabled for this server profile; enable it in the profile first";
inline constexpr std::string_view kSerialLabel = "The serial console";
inline constexpr std::string_view kTelnetLabel = "Telnet";
inline constexpr std::string_view kNoSerialPortMessage =
    "no serial port is set for this server profile; choose one in the profile";
inline constexpr std::string_view kTelnetRouteMessage =
    "Telnet connects directly and cannot use this profile's bastion route; remove the route or "
    "use SSH";
inline constexpr std::uint16_t kDefaultTelnetPort = 23;

// What a connector opened: owned here until the engine takes it; dropping it closes the stream.
struct StreamSession {
    std::unique_ptr<klv::pty::ByteReader> reader;
    std::unique_ptr<klv::pty::ByteWriter> writer;
    std::unique_ptr<StreamControl> control;
};

// Nothing when the profile's protocols hold `protocol` exactly; else validation on "server":
// the label and " is not enabled for this server profile; enable it in the profile first".
std::expected<void, DomainError> require_profile_protocol(const std::vector<std::string>& protocols,
                                                          std::string_view protocol,
                                                          std::string_view label);

// Hands the stream to the engine as the terminal `session_id` of `kind` ("serial", "telnet"):
// recording prepared, output sink made, the stored password masked (none when an outside
// manager keeps it). A failure leaves nothing behind: the stream is shut down and dropped, the
// sink forgotten and the recording entry detached.
std::expected<void, DomainError> start_stream_session(
    dispatch::AppHandle app, AppState& state, PtyManager& pty,
    session_recording::SessionRecordings& recordings, std::string_view session_id,
    const models::Server& server, std::string_view kind, StreamSession stream, std::uint16_t cols,
    std::uint16_t rows, std::shared_ptr<dispatch::OutputChannel> output);

// One serial port of this computer as the page lists it; every key is written, absent as null.
struct SerialPortSummary {
    std::string name;
    std::string kind;
    std::optional<std::string> product;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial_number;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;

    bool operator==(const SerialPortSummary&) const = default;
};

// The ports of this computer with a serial port name, sorted by name prefix (ASCII case
// ignored), trailing number and name, duplicates dropped; internal error when sysfs cannot be
// read.
std::expected<std::vector<SerialPortSummary>, DomainError> serial_ports();

// `pty_spawn_serial`, `pty_spawn_telnet` and `serial_ports_list`.
void register_console_commands(dispatch::CommandTable& table);

}  // namespace klv::commands::pty

template <>
struct klv::records::Schema<klv::commands::pty::SerialPortSummary> {
    using R = klv::commands::pty::SerialPortSummary;
    static constexpr std::string_view name = "SerialPortSummary";
    static constexpr auto fields = std::tuple{field("name", &R::name),
                                              field("kind", &R::kind),
                                              field("product", &R::product),
                                              field("manufacturer", &R::manufacturer),
                                              field("serial_number", &R::serial_number),
                                              field("vid", &R::vid),
                                              field("pid", &R::pid)};
};
