#pragma once
// The serial-port layer of the serial console: a port opened for exclusive use with its line
// settings read back, the reader, writer and control the stream-session engine runs it through,
// the open error the page shows, and the ports this computer has, read from sysfs.
//
// The reader and the writer each hold their own descriptor of the one open port and wait with
// poll on it and on a shared hang-up, so closing the session (the control's shutdown) wakes a
// blocked read or write at once. The port closes when the last of the two goes.
//
// Module klv_terminal_consoles (src/terminal/consoles/): the layers the stream sessions run on,
// below their commands. The serial-port layer (`serial_port.hpp`); no serial library and no
// libudev. The telnet layer (`telnet.hpp`): `TelnetProtocol`, the pure negotiation machine
// (received bytes in, delivered data and replies out; the accepted options BINARY, ECHO and
// SUPPRESS-GO-AHEAD from the server, BINARY, SUPPRESS-GO-AHEAD, TERMINAL-TYPE ("XTERM-256COLOR")
// and NAWS of our own, subnegotiations kept to 1024 bytes, CR NUL read as CR, typed CR sent as CR
// LF and 255 doubled); `Shared` (the protocol mutex and the queue toward the server, `Outbox`,
// drained by a "telnet-out" thread: typed input first, waited for by its writer, then the reader's
// replies, queued without waiting up to `kReplyLimit`, then the one waiting window-size message, so
// bursts of resizes collapse into the newest; a write that moves nothing for the write time-out, 30
// s, `testing::set_write_timeout`, or replies past their bound shut the socket down and become the
// reader's error, "the telnet server has not read anything for 30 s"); `TelnetReader` (blocks in
// `recv` until the control's `shutdown(SHUT_RDWR)`), `TelnetWriter`, `TelnetControl`, over three
// descriptors of one socket; `telnet::open` (`getaddrinfo` of any family, each address tried with a
// non-blocking connect bounded by `testing::set_connect_limit`, 10 s; `TCP_NODELAY`, `SO_SNDTIMEO`
// 30 s, keep-alive 30 s/10 s; the cause of a failed resolution goes to the log).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/console_options.hpp"
#include "terminal/engine/pty.hpp"
#include "terminal/engine/pty_manager.hpp"

namespace klv::serial_port {

// What went wrong, as the open error's hint reads it.
enum class ErrorKind { no_device, not_found, permission_denied, invalid_input, other };

// The error domain of the layer's own failures; the code is the ErrorKind.
inline constexpr std::string_view kErrorDomain = "serial_port";

std::unexpected<Error> layer_error(ErrorKind kind, std::string message);

// The kind of a layer failure: its own kind where it gave one, else read from the errno of the
// system call that failed (ENOENT not found, EACCES and EPERM permission denied, ENODEV, ENXIO
// and EBUSY no device, EINVAL, as when the port refuses the settings, invalid input), else other.
ErrorKind error_kind(const Error& error);

// Opens `settings.port` for exclusive use with its line settings. The path, links followed,
// must be a character device before it is opened and a terminal after; the port never becomes
// the controlling terminal and a missing carrier cannot hold the open. The descriptor is
// non-blocking.
Result<pty::UniqueFd> open(const models::SerialSettings& settings);

}  // namespace klv::serial_port

namespace klv {

// Reads the port until the hang-up is raised (the end of the stream). A read of 0 bytes from the
// port (the device went away) fails with "the serial device was disconnected".
class LineReader final : public pty::ByteReader {
  public:
    LineReader(pty::UniqueFd fd, std::shared_ptr<pty::HangUp> closed)
        : fd_(std::move(fd)), closed_(std::move(closed)) {}
    Result<std::size_t> read(std::span<char> buffer) override;

  private:
    pty::UniqueFd fd_;
    std::shared_ptr<pty::HangUp> closed_;
};

// Writes to the port; once the hang-up is raised every write fails with "broken pipe".
class LineWriter final : public pty::ByteWriter {
  public:
    LineWriter(pty::UniqueFd fd, std::shared_ptr<pty::HangUp> closed)
        : fd_(std::move(fd)), closed_(std::move(closed)) {}
    Status write_all(std::string_view bytes) override;
    Status flush() override { return {}; }

  private:
    pty::UniqueFd fd_;
    std::shared_ptr<pty::HangUp> closed_;
};

// A serial line has no window size; shutdown raises the hang-up.
class LineControl final : public StreamControl {
  public:
    explicit LineControl(std::shared_ptr<pty::HangUp> closed) : closed_(std::move(closed)) {}
    Status resize(std::uint16_t, std::uint16_t) override { return {}; }
    void shutdown() override { closed_->raise(); }

  private:
    std::shared_ptr<pty::HangUp> closed_;
};

// The three parts of a session over one open port.
struct SerialLine {
    std::unique_ptr<LineReader> reader;
    std::unique_ptr<LineWriter> writer;
    std::unique_ptr<LineControl> control;
};

}  // namespace klv

namespace klv::serial_port {

// The reader over `port`, the writer over a copy of it (F_DUPFD_CLOEXEC) and the control, with
// one fresh hang-up. On failure `port` is closed.
Result<SerialLine> line(pty::UniqueFd port);

// A port of this computer as the kernel's tty class shows it.
enum class PortKind { usb, pci, bluetooth, unknown };
std::string_view kind_name(PortKind kind);

struct PortInfo {
    std::string name;  // "/dev/ttyUSB0"
    PortKind kind = PortKind::unknown;
    // USB only: texts trimmed, absent when missing or blank.
    std::optional<std::string> product;
    std::optional<std::string> manufacturer;
    std::optional<std::string> serial_number;
    std::optional<std::uint16_t> vid;
    std::optional<std::uint16_t> pid;
};

// The entries of <sysfs root>/class/tty that have a device (placeholder ttyS ports whose type
// reads 0 left out), in directory order; their kind comes from the nearest ancestor device that
// is a USB device (one with idVendor), on PCI or on Bluetooth. No class/tty gives an empty list;
// one that cannot be read is a failure.
Result<std::vector<PortInfo>> list_ports();

namespace testing {
// The sysfs root list_ports reads ("/sys"); an empty path restores it.
void set_sysfs_root(std::filesystem::path root);
}  // namespace testing

}  // namespace klv::serial_port

namespace klv::serial_console {

// "could not open serial port {port}: {hint} ({the layer's text})", the hint chosen by the
// layer's error kind.
Error open_error(std::string_view port, const Error& error);

}  // namespace klv::serial_console
