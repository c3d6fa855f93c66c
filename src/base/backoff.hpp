#pragma once
// Exponential back-off: the wait before the next attempt after a failure. The delay starts at
// `first`, doubles per step, never passes `cap`, and is scaled by a jitter factor drawn between
// two bounds so that many clients failing together do not retry together.
//
// Two forms: the pure `Backoff<D>::delay(policy, doublings, fraction)` for callers that keep their
// own failure count (and may derive the jitter fraction from a hash, so it repeats), and a small
// object with `next()` and `reset()` for a loop that waits between attempts. The jitter fraction
// comes from a source the caller gives, so a test can fix it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

namespace klv {

template <class Duration>
class Backoff {
  public:
    struct Policy {
        Duration first{};
        Duration cap{};
        // The delay is multiplied by `jitter_from + (jitter_to - jitter_from) * fraction`, the
        // fraction normally in [0, 1). Both 1 (the default) means no jitter.
        double jitter_from = 1.0;
        double jitter_to = 1.0;
    };
    // A fraction in [0, 1) for each delay.
    using Fraction = std::function<double()>;

    // `first` doubled `doublings` times, at most `cap`; a product past the duration's range is
    // taken as the cap rather than wrapping.
    static Duration base(const Policy& p, std::uint32_t doublings) {
        using Rep = typename Duration::rep;
        const Rep first = p.first.count();
        if (first <= 0) return std::min(p.first, p.cap);
        const Rep most = std::numeric_limits<Rep>::max();
        if (doublings >= std::numeric_limits<Rep>::digits || first > (most >> doublings))
            return p.cap;
        return std::min(Duration(first << doublings), p.cap);
    }

    // The base delay scaled by the jitter factor for `fraction`, rounded to the nearest tick;
    // never below zero.
    static Duration delay(const Policy& p, std::uint32_t doublings, double fraction) {
        const Duration b = base(p, doublings);
        if (p.jitter_from == 1.0 && p.jitter_to == 1.0) return b;
        const double scale =
            std::max(0.0, p.jitter_from + (p.jitter_to - p.jitter_from) * fraction);
        const double ticks = std::round(static_cast<double>(b.count()) * scale);
        using Rep = typename Duration::rep;
        if (ticks >= static_cast<double>(std::numeric_limits<Rep>::max())) return Duration::max();
        return Duration(static_cast<Rep>(ticks));
    }

    explicit Backoff(Policy policy, Fraction fraction = {})
        : policy_(policy), fraction_(std::move(fraction)) {}

    // The delay to wait now; each call doubles the next one, up to the cap.
    Duration next() {
        const Duration d = delay(policy_, steps_, fraction_ ? fraction_() : 0.0);
        if (steps_ < std::numeric_limits<std::uint32_t>::max()) ++steps_;
        return d;
    }
    // Starts again from `first`, after an attempt that held long enough to count as a success.
    void reset() { steps_ = 0; }
    // How many delays were handed out since the start or the last reset.
    std::uint32_t steps() const { return steps_; }
    const Policy& policy() const { return policy_; }

  private:
    Policy policy_;
    Fraction fraction_;
    std::uint32_t steps_ = 0;
};

}  // namespace klv
