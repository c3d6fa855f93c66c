#pragma once
// The tunnel supervisor: one background thread ("tunnel-supervisor") that runs reconciliation
// passes, the first with the autostart rule and later ones at the smallest health interval of
// the reconnect policies (60 s without any), sooner when recheck() asks, and never while the
// workspace is locked. It finds AppState and the TunnelManager in the registry when they appear.
// For the user it lives until the application exits; stop() is the exit step's (and tests').

#include <chrono>

#include "app/dispatch/state_registry.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"

namespace klv::tunnel_supervisor {

inline constexpr std::chrono::seconds kDefaultInterval{60};
inline constexpr std::chrono::seconds kMinInterval{5};
inline constexpr std::chrono::seconds kLockedPoll{2};
inline constexpr std::chrono::seconds kEarlyStatePoll{5};
inline constexpr std::chrono::seconds kStartWindow{120};

// Starts the thread once; a second call while it runs does nothing. `registry` and `clock` must
// outlive it (until stop()).
Status spawn(const dispatch::StateRegistry& registry, clock::Clock& clock = clock::system());

// Asks for a pass at once: the current wait ends (a request during a pass is kept).
void recheck();

// Waits `d` on the supervisor's clock or until a recheck is requested; returns whether one was
// (and clears it). Used by the thread; public for tests.
bool wait(std::chrono::seconds d);

// Ends the current wait at once and the thread after any pass in progress; joins it.
void stop();
// The first half of stop(): no further pass or start begins (the pass in progress settles the
// starts it has not begun as paused), without waiting for the thread.
void request_stop();

// Passes run and waits begun since spawn, and the length of the last wait begun (tests wait on
// them).
std::uint64_t passes();
std::uint64_t waits();
std::chrono::seconds last_wait();

}  // namespace klv::tunnel_supervisor
