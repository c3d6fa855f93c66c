#pragma once
// Tunnel policies: the operator's standing instruction for one saved tunnel (start it by itself,
// start it again after a drop, how often the supervisor looks), one row per tunnel in
// `tunnel_policies`, which goes with its tunnel. The caller holds the database lock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "models/record.hpp"
#include "store/database.hpp"

namespace klv::operations {

struct TunnelPolicy {
    std::string tunnel_id;
    bool autostart = false;
    bool auto_reconnect = false;
    std::uint32_t health_interval_secs = 0;
    std::string updated_at;

    bool operator==(const TunnelPolicy&) const = default;
};

struct TunnelPolicyInput {
    std::string tunnel_id;
    bool autostart = false;
    bool auto_reconnect = false;
    std::uint32_t health_interval_secs = 0;

    bool operator==(const TunnelPolicyInput&) const = default;
};

inline constexpr std::string_view kTunnelIdRequired = "choose a tunnel";
inline constexpr std::string_view kIntervalOutOfRange =
    "the check interval must be between 5 and 300 seconds";

// Every policy, most recently saved first.
Result<std::vector<TunnelPolicy>> tunnel_policies(database::Connection& c);

// Checks the input (a tunnel id blank after trimming, an interval outside 5..300: the two texts
// above), then inserts or replaces the tunnel's policy stamped with the clock's wall time, and
// returns it as written. The id is stored as given. A store error (a tunnel id that names no
// saved tunnel fails on the foreign key) comes back as the store's error.
Result<TunnelPolicy> save_tunnel_policy(database::Connection& c, const TunnelPolicyInput& input,
                                        const clock::Clock& clock = clock::system());

// Whether a save failed on the foreign key: no saved tunnel has that id.
bool is_missing_tunnel(const Error& error);

}  // namespace klv::operations

template <>
struct klv::records::Schema<klv::operations::TunnelPolicy> {
    using R = klv::operations::TunnelPolicy;
    static constexpr std::string_view name = "TunnelPolicy";
    static constexpr auto fields = std::tuple{
        field("tunnel_id", &R::tunnel_id, kRequired), field("autostart", &R::autostart, kRequired),
        field("auto_reconnect", &R::auto_reconnect, kRequired),
        field("health_interval_secs", &R::health_interval_secs, kRequired),
        field("updated_at", &R::updated_at, kRequired)};
};

template <>
struct klv::records::Schema<klv::operations::TunnelPolicyInput> {
    using R = klv::operations::TunnelPolicyInput;
    static constexpr std::string_view name = "TunnelPolicyInput";
    static constexpr auto fields = std::tuple{
        field("tunnel_id", &R::tunnel_id, kRequired), field("autostart", &R::autostart, kRequired),
        field("auto_reconnect", &R::auto_reconnect, kRequired),
        field("health_interval_secs", &R::health_interval_secs, kRequired)};
};
