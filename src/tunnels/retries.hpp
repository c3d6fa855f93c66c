#pragma once
// The restart back-off of saved tunnels: per tunnel, how many automatic starts have failed since
// it was last forgotten, the last failure text and the earliest instant of the next automatic
// attempt, or none after a failure that retrying cannot mend (a refused key, a host key that does
// not match). Kept in memory for the life of the tunnel manager; one mutex guards it, taken after
// the database lock when both are held.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.hpp"

namespace klv::tunnel_manager {

// SipHash-1-3 with both keys zero: one compression round per block, three at the end.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);

// The jitter percentage (0 to 19) of a tunnel's delay after its `failures`-th failure.
unsigned jitter_percent(std::string_view tunnel_id, std::uint32_t failures);

// The delay after the `failures`-th failure with jitter `percent`: 5 s doubling up to 600 s, less
// the percentage, exact to the hundredth of a second.
std::chrono::milliseconds retry_delay(std::uint32_t failures, unsigned percent);

// Whether a failure text means that automatic starts must stop.
bool is_final_failure(std::string_view message);

struct RetryState {
    std::string last_error;
    std::optional<clock::Mono::time_point> next_attempt;
    std::uint32_t failures = 0;

    bool operator==(const RetryState&) const = default;
};

class TunnelRetries {
  public:
    // Removes the tunnel's record: no back-off, and the next failure starts again at 5 s.
    void forget(std::string_view tunnel_id);
    // Removes every record.
    void clear();
    // No record, or a next attempt that has come: an automatic start may be made now.
    bool is_due(std::string_view tunnel_id, clock::Mono::time_point now) const;
    // Counts one failed start and sets the next attempt; true for the first failure or a message
    // other than the one recorded last.
    bool record_failure(std::string_view tunnel_id, std::string_view message,
                        clock::Mono::time_point now);
    // A copy of the tunnel's record.
    std::optional<RetryState> state(std::string_view tunnel_id) const;
    std::size_t size() const;

  private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, RetryState, Hash, std::equal_to<>> records_;
};

}  // namespace klv::tunnel_manager
