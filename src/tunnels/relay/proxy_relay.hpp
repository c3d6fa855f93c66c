#pragma once
// The proxy relay role: `ssh` runs the executable as its ProxyCommand with
//   --proxy-connect <socks5|http> <proxy host> <proxy port> <target host> <target port> [user]
// The relay asks the proxy for a TCP connection to the target (SOCKS5 per RFC 1928/1929, or HTTP
// CONNECT with Basic authentication) and then copies bytes between its standard input/output and
// that connection. The proxy password is read from the OS keyring by reference, never from the
// command line or the environment, and every buffer that held it is wiped.
//
// Module klv_proxy_relay (src/tunnels/relay/): the proxy relay role
// (`proxy_tunnel::run_if_requested`, SOCKS5 and HTTP CONNECT handshakes, byte relay), the
// ProxyCommand text (`proxy_tunnel::command_line`), the proxy audit detail; below ssh/ because
// every ssh argument list may need the relay's command.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "models/ssh_proxy.hpp"
#include "store/keyring/keyring.hpp"

namespace klv::proxy_tunnel {

using models::ProxyKind;
using models::SshProxy;

inline constexpr std::string_view kFlag = "--proxy-connect";
// Limit of each TCP connect attempt and of each read and write during the handshake.
inline constexpr std::chrono::milliseconds kHandshakeTimeout{12000};
inline constexpr std::size_t kRelayBufferBytes = 32768;
inline constexpr std::size_t kMaxHttpHeadBytes = 16384;

struct Request {
    SshProxy proxy;
    std::string target_host;
    std::uint16_t target_port = 0;
};

struct Credentials {
    std::string_view username;
    std::string_view password;
};

// An I/O failure of the handshake: an errno value, or the stream's unexpected end.
struct IoError {
    int code = 0;
    bool eof = false;
};

// True for exactly 6 or 7 arguments (after the program name) of which the first is the flag.
bool requested(const std::vector<std::string>& args);
// The checked command line; the error is the message to print.
std::expected<Request, std::string> parse_request(const std::vector<std::string>& args);

// "host:port", or "[host]:port" when the host contains a colon.
std::string authority(std::string_view host, std::uint16_t port);
std::string io_error(const IoError& error);

// The handshakes on a connected socket. Errors are the bare texts ("requires authentication;
// ..."); the caller puts the proxy's description in front.
std::expected<void, std::string> socks5_authenticate(int fd, std::string_view username,
                                                     std::string_view password);
std::expected<void, std::string> socks5_connect(int fd, std::string_view host, std::uint16_t port,
                                                const std::optional<Credentials>& credentials);
std::expected<void, std::string> http_connect(int fd, std::string_view host, std::uint16_t port,
                                              const std::optional<Credentials>& credentials);

// Copies `in_fd` to the connection on a second thread (which is not waited for) and the
// connection to `out_fd` on this one, until the connection ends. A broken pipe is a normal end.
// The error is the failure's text.
std::expected<void, std::string> relay(int in_fd, int out_fd, int conn_fd);

// The whole role for a parsed request: checks, password, connect, handshake, relay. The error is
// the full message (without the "Kelvantrim proxy: " prefix).
std::expected<void, std::string> run(const Request& request,
                                     const vault::platform::SecretReader& lookup, int in_fd,
                                     int out_fd,
                                     std::chrono::milliseconds timeout = kHandshakeTimeout);

// Runs the relay when the arguments ask for it and returns its exit code (0 or 1), having
// written any error to standard error as "Kelvantrim proxy: <message>"; nothing otherwise.
std::optional<int> run_if_requested(int argc, char** argv,
                                    const vault::platform::SecretReader& lookup);

}  // namespace klv::proxy_tunnel
