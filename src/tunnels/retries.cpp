#include "tunnels/retries.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.hpp"
#include "base/backoff.hpp"

namespace klv::tunnel_manager {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

struct SipState {
    // Both keys zero, so v0..v3 start at the bare constants.
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void block(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

// Tested in this order; the fifth is the launcher's refusal of a password login with nothing
// stored, which words it in lower case, so it alone ignores ASCII case.
constexpr std::array<std::string_view, 4> kFinalPhrases = {
    "Permission denied", "Too many authentication failures", "Host key verification failed",
    "REMOTE HOST IDENTIFICATION HAS CHANGED"};
constexpr std::string_view kNoStoredPassword = "No stored password";

bool contains_ascii_nocase(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (ascii::iequals(text.substr(i, needle.size()), needle)) return true;
    return false;
}

}  // namespace

namespace {

// SipHash-1-3 of the concatenation of `a` and `b`, without copying them together.
std::uint64_t siphash13_of(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    SipState s;
    const std::size_t n = a.size() + b.size();
    auto at = [&](std::size_t i) { return i < a.size() ? a[i] : b[i - a.size()]; };
    const std::size_t whole = n - n % 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m;
        if (i + 8 <= a.size()) {
            m = load_le(a.data() + i, 8);
        } else {
            m = 0;
            for (std::size_t k = 0; k < 8; ++k)
                m |= std::uint64_t(at(i + k)) << (8 * k);
        }
        s.block(m);
    }
    std::uint64_t last = std::uint64_t(n & 0xff) << 56;
    for (std::size_t k = 0; whole + k < n; ++k)
        last |= std::uint64_t(at(whole + k)) << (8 * k);
    s.block(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
    return siphash13_of(bytes, {});
}

unsigned jitter_percent(std::string_view tunnel_id, std::uint32_t failures) {
    const std::array<std::uint8_t, 5> tail = {
        0xff, std::uint8_t(failures), std::uint8_t(failures >> 8), std::uint8_t(failures >> 16),
        std::uint8_t(failures >> 24)};
    const auto* id = reinterpret_cast<const std::uint8_t*>(tunnel_id.data());
    return unsigned(siphash13_of({id, tunnel_id.size()}, tail) % 20);
}

std::chrono::milliseconds retry_delay(std::uint32_t failures, unsigned percent) {
    // 5 s doubling per failure up to 10 min, less `percent` per cent of it (the fraction 1 is 20
    // %).
    constexpr Backoff<std::chrono::milliseconds>::Policy policy{std::chrono::seconds(5),
                                                                std::chrono::minutes(10), 1.0, 0.8};
    const std::uint32_t doublings = failures == 0 ? 0 : failures - 1;
    return Backoff<std::chrono::milliseconds>::delay(policy, doublings,
                                                     std::min(percent, 100u) / 20.0);
}

bool is_final_failure(std::string_view message) {
    for (std::string_view phrase : kFinalPhrases)
        if (message.find(phrase) != std::string_view::npos) return true;
    return contains_ascii_nocase(message, kNoStoredPassword);
}

void TunnelRetries::forget(std::string_view tunnel_id) {
    std::lock_guard lock(mutex_);
    if (auto it = records_.find(tunnel_id); it != records_.end()) records_.erase(it);
}

void TunnelRetries::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

bool TunnelRetries::is_due(std::string_view tunnel_id, clock::Mono::time_point now) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(tunnel_id);
    if (it == records_.end()) return true;
    return it->second.next_attempt && *it->second.next_attempt <= now;
}

bool TunnelRetries::record_failure(std::string_view tunnel_id, std::string_view message,
                                   clock::Mono::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(tunnel_id);
    if (it == records_.end()) it = records_.emplace(std::string(tunnel_id), RetryState{}).first;
    RetryState& r = it->second;
    const bool changed = r.failures == 0 || message != r.last_error;
    if (r.failures != UINT32_MAX) ++r.failures;
    if (is_final_failure(message))
        r.next_attempt.reset();
    else
        r.next_attempt = now + retry_delay(r.failures, jitter_percent(tunnel_id, r.failures));
    r.last_error.assign(message);
    return changed;
}

std::optional<RetryState> TunnelRetries::state(std::string_view tunnel_id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(tunnel_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

std::size_t TunnelRetries::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

}  // namespace klv::tunnel_manager
