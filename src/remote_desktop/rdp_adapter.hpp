#pragma once
// Opening a saved server over RDP in FreeRDP's X11 client: the client chosen, the profile and the
// user's options as FreeRDP arguments, and the stored password handed over on the client's
// standard input (never in an argument or the environment).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/record.hpp"
#include "os/process_group.hpp"

namespace klv::rdp_adapter {

// The `options` of rdp_launch; unknown keys are ignored.
struct RdpOptions {
    bool fullscreen = false;
    std::optional<std::string> resolution;  // "1280x720", only for a plain window
    bool clipboard = true;
    bool audio = true;
    bool dynamic_resolution = false;
    bool multi_monitor = false;
};

// The clients tried, in order.
inline constexpr std::string_view kClients[] = {"xfreerdp3", "xfreerdp"};

inline constexpr std::string_view kNoClientMessage =
    "xfreerdp not found. Install FreeRDP (e.g. `pacman -S freerdp` / `apt install "
    "freerdp2-x11`).";

// An unsigned 32-bit decimal (an optional "+", then digits) from 320 to 16384.
bool valid_dimension(std::string_view text);

struct UserDomain {
    std::string user;
    std::string domain;
    bool operator==(const UserDomain&) const = default;
};
// "DOMAIN\user", else "user@domain" split at the last "@", else the whole name and no domain.
UserDomain user_and_domain(std::string_view username);

struct Target {
    std::string host;  // as stored; written through vnc_adapter::url_host
    std::uint16_t port = 3389;
    std::string username;
};

// The client's arguments after its name, in FreeRDP's order.
std::vector<std::string> arguments(const Target& target, const RdpOptions& options, bool clipboard,
                                   bool with_password);

// Writes `bytes` to the pipe `fd` without waiting and with SIGPIPE blocked: a closed or full pipe
// is a failure, whose text is given.
std::optional<std::string> write_input(int fd, std::string_view bytes);

}  // namespace klv::rdp_adapter

template <>
struct klv::records::Schema<klv::rdp_adapter::RdpOptions> {
    using R = klv::rdp_adapter::RdpOptions;
    static constexpr std::string_view name = "RdpOptions";
    static constexpr auto fields = std::tuple{field("fullscreen", &R::fullscreen),
                                              field("resolution", &R::resolution),
                                              field("clipboard", &R::clipboard),
                                              field("audio", &R::audio),
                                              field("dynamicResolution", &R::dynamic_resolution),
                                              field("multiMonitor", &R::multi_monitor)};
};
