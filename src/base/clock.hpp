#pragma once
// The clocks that timed work reads: the monotonic now, the wall now, sleeping to a monotonic
// deadline and waiting on a condition variable with a monotonic deadline. Code that waits or
// stamps a time takes a Clock&, so that a test can drive it with a ManualClock, which moves only
// when the test says so; system() is the real one.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace klv::clock {

using Mono = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

class Clock {
  public:
    virtual ~Clock() = default;

    virtual Mono::time_point now() const = 0;
    virtual Wall::time_point wall_now() const = 0;
    // Returns once the monotonic time has reached `deadline`.
    virtual void sleep_until(Mono::time_point deadline) = 0;
    // With `lock` held on the mutex that guards what `done` reads: waits until `done()` is true
    // (the caller's notify on `cv` wakes it) or the deadline has passed; returns `done()`, read
    // under the lock.
    virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                            Mono::time_point deadline, const std::function<bool()>& done) = 0;

    void sleep_for(Mono::duration d) { sleep_until(now() + d); }
    // The wall time in milliseconds since the Unix epoch.
    std::int64_t wall_ms() const;
    bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Mono::duration d,
                  const std::function<bool()>& done) {
        return wait_until(cv, lock, now() + d, done);
    }
};

// The process's real clocks.
Clock& system();

namespace testing {

// A clock that stands still until advance() or set_wall() moves it. Every sleep and wait whose
// deadline has been reached wakes; none misses a move that happens while it parks. waiters()
// tells a test how many threads are parked in it and not yet due, so that it can wait until a
// worker sleeps before it moves the time.
class ManualClock final : public Clock {
  public:
    // Starts at 2026-01-01T00:00:00Z.
    ManualClock();
    explicit ManualClock(Wall::time_point wall);
    ManualClock(const ManualClock&) = delete;
    ManualClock& operator=(const ManualClock&) = delete;

    Mono::time_point now() const override;
    Wall::time_point wall_now() const override;
    void sleep_until(Mono::time_point deadline) override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    Mono::time_point deadline, const std::function<bool()>& done) override;

    // Moves both times forward by `d` and wakes what is due.
    void advance(Mono::duration d);
    // Sets the wall time alone (the monotonic time keeps its value).
    void set_wall(Wall::time_point t);
    // Threads parked in sleep_until or wait_until whose deadline the time has not reached. A
    // thread that a move has made due no longer counts, even before it wakes: a test that moves
    // the time and then waits for n waiters waits for threads that parked after the move.
    std::size_t waiters() const;
    // Waits (on real time, at most `limit`) until at least `n` threads are parked; true when
    // they are.
    bool await_waiters(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  private:
    struct Parked {
        std::condition_variable* cv;
        std::mutex* mutex;
    };
    void wake_all();
    std::size_t parked_before_due() const;  // with mutex_ held

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;  // time moved, or the parked count changed
    Mono::time_point mono_;
    Wall::time_point wall_;
    std::multiset<Mono::time_point> deadlines_;  // of the parked threads
    // The outside condition variables parked in wait_until; notified after every move while
    // notify_mutex_ is held, which a waiter takes before it leaves the list.
    std::mutex notify_mutex_;
    std::vector<Parked> parked_;
};

// A clock for code that polls a real process: it moves only when told, or when someone sleeps
// or waits on it, and then by the whole pause at once, after really waiting only a moment (at
// most 5 ms) so that the process polled still gets time to run. It starts at the real times.
class SteppingClock final : public Clock {
  public:
    SteppingClock();
    SteppingClock(const SteppingClock&) = delete;
    SteppingClock& operator=(const SteppingClock&) = delete;

    Mono::time_point now() const override;
    Wall::time_point wall_now() const override;
    void sleep_until(Mono::time_point deadline) override;
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    Mono::time_point deadline, const std::function<bool()>& done) override;
    void advance(Mono::duration d);
    void set_wall(Wall::time_point t);

  private:
    mutable std::mutex mutex_;
    Mono::time_point mono_;
    Wall::time_point wall_;
};

}  // namespace testing

}  // namespace klv::clock
