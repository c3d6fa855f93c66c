#pragma once
// The WireGuard tunnels of this computer (never of a server): whether an interface of the
// tunnel's name exists, the wg-quick command line that brings it up, and the one small runner of
// local programs (time limit, captured output, process-group kill); also the reader of the local
// Tailscale status that the Tailscale inventory import uses. The tunnel-name check itself,
// `vpn::validate_profile`, lives with the records (models/vpn_profile.hpp), where the SSH-options
// check calls it.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/record.hpp"

namespace klv::vpn {

struct VpnStatus {
    std::string profile;
    std::string state;  // "up" or "down"
    std::optional<std::string> client;
    std::optional<std::string> up_command;

    bool operator==(const VpnStatus&) const = default;
};

// What a local program printed, and whether it exited normally with status 0.
struct RunOutput {
    std::string stdout_text;
    std::string stderr_text;
    bool success = false;
};

// The most each reader keeps of one stream: one byte more than the 4 MiB a caller accepts, so
// that it can tell a longer output.
inline constexpr std::size_t kReadCap = 4 * 1024 * 1024 + 1;
inline constexpr std::size_t kStatusLimit = 4 * 1024 * 1024;
inline constexpr std::chrono::seconds kUpLimit{45};
inline constexpr std::chrono::seconds kTailscaleLimit{15};

inline constexpr std::string_view kNoClientMessage =
    "the official WireGuard client was not found on this computer (wg-quick from wireguard-tools, "
    "or WireGuard for Windows): bring the tunnel up the way you usually do";

// The names of this computer's network interfaces (empty when they cannot be read).
std::vector<std::string> interface_names();

VpnStatus status(std::string_view profile);
std::vector<std::string> up_argv(std::string_view profile, const std::string& wg_quick);
std::string shown(const std::vector<std::string>& argv);
std::string first_lines(std::string_view text);

// Runs the local program `argv` (its first element a path) with nothing on standard input, in a
// process group of its own, and gives what it printed; fails when it cannot be started or waited
// for, or when it outlives `limit` (then its group is killed). Measured and polled on `clock`.
Result<RunOutput> run(const std::vector<std::string>& argv, std::chrono::seconds limit,
                      clock::Clock& clock = clock::system());

// Brings the tunnel up with wg-quick; nothing when it is up (also when it already was).
Result<void> bring_up(std::string_view profile, clock::Clock& clock = clock::system());

// The standard output of `tailscale status --json`, or the message why there is none. Blocks.
Result<std::string> tailscale_status_json(clock::Clock& clock = clock::system());

}  // namespace klv::vpn

template <>
struct klv::records::Schema<klv::vpn::VpnStatus> {
    using R = klv::vpn::VpnStatus;
    static constexpr std::string_view name = "VpnStatus";
    static constexpr auto fields =
        std::tuple{field("profile", &R::profile), field("state", &R::state),
                   field("client", &R::client), field("up_command", &R::up_command)};
};
