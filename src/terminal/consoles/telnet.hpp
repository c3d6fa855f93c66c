#pragma once
// The telnet layer of a console: a connection to a telnet server turned into the reader, writer
// and control of a stream session. Toward the engine it delivers plain terminal data and takes
// plain keyboard input; toward the server it answers option negotiation, reports the window
// size (NAWS) and the terminal type "XTERM-256COLOR", doubles 255 bytes and turns CR into CR LF.
//
// The socket is used through three descriptors of one connection: the reader's (it blocks in
// recv), the writer's (all writes, under one lock) and the control's (shutdown, which wakes the
// blocked reader at once).

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "terminal/engine/pty.hpp"
#include "terminal/engine/pty_manager.hpp"

namespace klv::telnet {

inline constexpr std::uint8_t IAC = 255;
inline constexpr std::uint8_t DONT = 254;
inline constexpr std::uint8_t DO = 253;
inline constexpr std::uint8_t WONT = 252;
inline constexpr std::uint8_t WILL = 251;
inline constexpr std::uint8_t SB = 250;
inline constexpr std::uint8_t SE = 240;

inline constexpr std::uint8_t TRANSMIT_BINARY = 0;
inline constexpr std::uint8_t ECHO = 1;
inline constexpr std::uint8_t SUPPRESS_GO_AHEAD = 3;
inline constexpr std::uint8_t TERMINAL_TYPE = 24;
inline constexpr std::uint8_t NAWS = 31;

inline constexpr std::uint8_t TTYPE_IS = 0;
inline constexpr std::uint8_t TTYPE_SEND = 1;

inline constexpr std::string_view kTerminalType = "XTERM-256COLOR";
// The longest subnegotiation kept; the rest of a longer one is dropped.
inline constexpr std::size_t kSubnegotiationLimit = 1024;
// How much one read takes from the socket.
inline constexpr std::size_t kReadSize = 16384;

// The negotiation and parser state of one connection: bytes in, delivered data and replies out.
// It does no I/O; its owner keeps it behind a mutex.
class TelnetProtocol {
  public:
    struct Option {
        bool enabled = false;
        // Our WILL (local) or DO (remote) was sent and its answer is awaited.
        bool requested = false;
    };
    enum class State { data, iac, verb, sb_option, sb_data, sb_iac };

    // A window of `cols` by `rows` (0 becomes 1), with our offer of NAWS and TERMINAL-TYPE and
    // our request for the server's SUPPRESS-GO-AHEAD and ECHO marked as sent.
    TelnetProtocol(std::uint16_t cols, std::uint16_t rows);

    // The 12 bytes that open the negotiation: WILL NAWS, WILL TERMINAL-TYPE, DO
    // SUPPRESS-GO-AHEAD, DO ECHO.
    static std::string opening();

    // Runs received bytes through the parser; data bytes are appended to `delivered`, answers
    // to `replies`. The state carries over to the next call, so a command may be split.
    void receive(std::span<const char> bytes, std::string& delivered, std::string& replies);

    // Keyboard input as it goes on the wire: 255 doubled, CR as CR LF (an LF right after such a
    // CR, even in the next call, is dropped) unless we transmit binary.
    std::string encode(std::string_view input);

    // Stores a new window size (0 becomes 1).
    void set_window(std::uint16_t cols, std::uint16_t rows);
    // The NAWS message for the current size, or empty while NAWS is not in force.
    std::string window_size() const;

    const Option& local(std::uint8_t option) const { return local_[option]; }
    const Option& remote(std::uint8_t option) const { return remote_[option]; }
    State state() const { return state_; }
    std::size_t subnegotiation_size() const { return sb_buffer_.size(); }
    std::uint16_t width() const { return width_; }
    std::uint16_t height() const { return height_; }

  private:
    void apply_verb(std::uint8_t verb, std::uint8_t option, std::string& replies);
    void finish_subnegotiation(std::string& replies);

    std::array<Option, 256> local_{};
    std::array<Option, 256> remote_{};
    State state_ = State::data;
    std::uint8_t verb_ = 0;
    std::uint16_t width_ = 1;
    std::uint16_t height_ = 1;
    bool receive_cr_ = false;
    bool send_cr_ = false;
    std::uint8_t sb_option_ = 0;
    std::string sb_buffer_;
};

// Everything for the server goes through one queue, drained by a thread of its own
// ("telnet-out"): the pane's input first, then the reader's replies to the server's requests,
// then the one waiting window-size message, so bursts of resizes collapse into the newest. The
// reader never waits on the socket: its replies are queued up to kReplyLimit bytes, and a server
// that leaves more unread is one that stopped reading. Typed input waits until it has gone out.
// A write that moves nothing for the write time-out (30 s) fails the connection: the socket is
// shut down both ways and the reader ends with that failure.
inline constexpr std::size_t kReplyLimit = 1024 * 1024;

class Outbox;

// What the reader, the writer and the control share: the protocol behind its mutex and the
// queue toward the server.
class Shared {
  public:
    // Starts the queue's thread on `write_fd`.
    static Result<std::shared_ptr<Shared>> start(pty::UniqueFd write_fd, TelnetProtocol protocol,
                                                 std::chrono::milliseconds write_timeout);
    Shared(std::shared_ptr<Outbox> outbox, TelnetProtocol protocol);
    ~Shared();
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    // Queues replies (or the opening) without waiting; fails once the connection has failed or
    // when more than kReplyLimit bytes of them wait unread.
    Status send(std::string_view bytes);
    // Queues typed input and waits until it has been written (or the connection failed).
    Status send_input(std::string_view bytes);
    // Replaces the waiting window-size message.
    void queue_size(std::string message);
    // Why the connection failed toward the server, if it did.
    std::optional<std::string> failure() const;

    std::mutex protocol_mutex;
    TelnetProtocol& protocol() { return protocol_; }

  private:
    std::shared_ptr<Outbox> outbox_;
    TelnetProtocol protocol_;
};

class TelnetReader final : public pty::ByteReader {
  public:
    TelnetReader(pty::UniqueFd fd, std::shared_ptr<Shared> shared)
        : fd_(std::move(fd)), shared_(std::move(shared)) {}
    // Delivered data only; 0 once the connection has ended (a shutdown included), or the
    // failure of the queue toward the server when that ended it.
    Result<std::size_t> read(std::span<char> buffer) override;

  private:
    pty::UniqueFd fd_;
    std::shared_ptr<Shared> shared_;
    std::string pending_;
    std::size_t taken_ = 0;
};

class TelnetWriter final : public pty::ByteWriter {
  public:
    explicit TelnetWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    Status write_all(std::string_view bytes) override;
    Status flush() override { return {}; }

  private:
    std::shared_ptr<Shared> shared_;
};

class TelnetControl final : public StreamControl {
  public:
    TelnetControl(pty::UniqueFd fd, std::shared_ptr<Shared> shared)
        : fd_(std::move(fd)), shared_(std::move(shared)) {}
    // Sends the new size when NAWS is in force; never fails, never waits behind a slow socket.
    Status resize(std::uint16_t cols, std::uint16_t rows) override;
    // Shuts the socket down both ways; errors are ignored.
    void shutdown() override;

  private:
    pty::UniqueFd fd_;
    std::shared_ptr<Shared> shared_;
};

// An open telnet connection, ready to be handed to the session engine.
struct Connection {
    std::unique_ptr<pty::ByteReader> reader;
    std::unique_ptr<pty::ByteWriter> writer;
    std::unique_ptr<StreamControl> control;
};

// Resolves `host` (any address family), connects to the addresses in turn (each within the
// connect limit, 10 s), sets the socket up and sends the opening negotiation. The errors read
// "could not resolve <host>" (the cause goes to the log), "<host> did not resolve to any
// address", "could not connect to <host>:<port> over Telnet: <last error>", or the system's
// text of a failed socket set-up.
Result<Connection> open(const std::string& host, std::uint16_t port, std::uint16_t cols,
                        std::uint16_t rows);

namespace testing {
// The time one connect attempt may take (10 s unless a test sets it).
void set_connect_limit(std::chrono::milliseconds limit);
// The write time-out of later connections (30 s unless a test sets it).
void set_write_timeout(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace klv::telnet
