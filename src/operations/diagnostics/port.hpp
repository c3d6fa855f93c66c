#pragma once
// The judges and the conclusion of the unreachable-port recipe, and the listener reader that the
// HTTP 502 recipe shares: which sockets listen, on which address and for which process, whether a
// connection to 127.0.0.1 succeeds, and whether the server's own firewall lets the port in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

// A listening TCP socket: its local address without brackets or zone, its port and the name of
// the process owning it when the tool shows one.
struct Listener {
    std::string host;
    std::uint16_t port = 0;
    std::optional<std::string> process;

    bool operator==(const Listener&) const = default;
};

// The listening sockets of an `ss -ltn[p]` or `netstat -ltn[p]` output, in output order.
std::vector<Listener> listening(std::string_view text);
// "0.0.0.0:22", "[::]:443", ":::80", "127.0.0.53%lo:53" into host and port; nothing without a
// numeric port.
std::optional<std::pair<std::string, std::uint16_t>> split_host_port(std::string_view address);
// "127.…", "localhost" or "::1".
bool is_loopback(std::string_view host);
// True when one of the line's runs of ASCII digits is exactly `target`.
bool port_mentioned(std::string_view line, std::string_view target);
// A comma list of ports and ranges (low, `separator`, high) covering `port`.
bool covers_port(std::string_view spec, char separator, std::uint16_t port);

Finding judge_port_listen(const JudgeInput& input);
Finding judge_port_connect(const JudgeInput& input);
Finding judge_firewall(const JudgeInput& input);

std::vector<Cause> conclude_port(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
