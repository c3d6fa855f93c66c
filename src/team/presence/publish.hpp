#pragma once
// The presence pass of every background sync cycle: this device's open tabs go to each
// organisation that shares one of its servers, and the signed document each answers with
// becomes the organisation's members' presence in the cache.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "sync/client/sync_client.hpp"

namespace klv::presence {

// An organisation's upload holds at most this many tabs.
inline constexpr std::size_t kMaxUploadSessions = 32;

struct Verified {
    std::string payload;
    std::string device_id;  // this device's, as the envelope was checked for it
};
// Checks a signed presence envelope; it takes the database lock itself when it needs it.
using Verifier = std::function<Result<Verified>(std::string_view envelope)>;

// "2025-03-04T05:06:07Z": UTC, whole seconds.
std::string utc_seconds(std::chrono::system_clock::time_point t);

// Uploads this device's tabs (none unless `share`) to every organisation that has a server here,
// one after the other, and replaces the cache's documents by the ones that verified and passed
// the checks at `now`. Never fails: an organisation whose exchange failed in any way is simply
// left out until the next pass. True when the members' presence (not merely its expiry) differs
// from before.
bool publish(const team_sync::TeamApi& client, SharedDatabase& db, std::string_view account_id,
             bool share, std::chrono::system_clock::time_point now, const Verifier& verifier);

}  // namespace klv::presence
