#pragma once
// The signalling client: one WebSocket link to the account service while Connect needs it. Each
// task is a thread of its own ("connect-signal") that opens a link, serves it until it ends,
// cleans up after it and waits its back-off before the next attempt, for as long as a link is
// wanted. Incoming messages are handled one at a time, in arrival order, on the link's reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "remote_desktop/connect/manager.hpp"

namespace klv::remote_connect::signaling {

inline constexpr std::string_view kSignalPath = "/v1/connect/signal";

struct LinkAddress {
    std::string scheme;  // "ws" or "wss"
    std::string host;
    std::optional<std::uint16_t> port;  // none for the scheme's default
    std::string text() const;
    std::uint16_t port_or_default() const { return port.value_or(scheme == "wss" ? 443 : 80); }
};

// The link's address for a service origin: http becomes ws, https wss, the default port is
// dropped, the path is the signalling path and there is no query.
Result<LinkAddress> url_from_origin(std::string_view origin);

// Opens one link and serves it until it ends: success when it was closed cleanly (the manager
// stopped it, it is no longer wanted, its queue ended), else the error that explains the end.
Status connect_once(const std::shared_ptr<Inner>& inner);

// The task's body: links, clean-ups and back-off waits while a link is wanted.
void run(std::shared_ptr<Inner> inner);

// Makes `ensure_signaling` start its tasks as threads.
void install(Inner& inner);

// What the status shows for a link's end.
std::string end_text(const klv::Error& error);

}  // namespace klv::remote_connect::signaling
