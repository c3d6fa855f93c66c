#pragma once
// A clock that code which waits or stamps times is given, so that tests can run its waits on a
// manual clock instead of real seconds: the steady time that limits and polls are measured on,
// the wall time that results are stamped with, and the pause between polls.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace klv::clocks {

class Clock {
  public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point steady_now() = 0;
    virtual std::chrono::system_clock::time_point wall_now() = 0;
    // Pauses the caller for `d` on this clock.
    virtual void sleep_for(std::chrono::nanoseconds d) = 0;

    // The wall time in milliseconds since the Unix epoch.
    std::int64_t wall_ms();
};

// The real clocks of this computer.
Clock& system();

// A clock that moves only when told, or when someone sleeps on it: a sleep moves it on by the
// whole pause at once and really waits only a moment (at most 5 ms), so that a loop polling a
// real process still gives that process time to run. Thread-safe.
class ManualClock final : public Clock {
  public:
    ManualClock();
    std::chrono::steady_clock::time_point steady_now() override;
    std::chrono::system_clock::time_point wall_now() override;
    void sleep_for(std::chrono::nanoseconds d) override;
    void advance(std::chrono::nanoseconds d);
    void set_wall(std::chrono::system_clock::time_point t);

  private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point steady_;
    std::chrono::system_clock::time_point wall_;
};

}  // namespace klv::clocks
