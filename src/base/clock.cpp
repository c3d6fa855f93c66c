#include "base/clock.hpp"

#include <algorithm>
#include <iterator>
#include <thread>

namespace klv::clock {

namespace {

class SystemClock final : public Clock {
  public:
    Mono::time_point now() const override { return Mono::now(); }
    Wall::time_point wall_now() const override { return Wall::now(); }
    void sleep_until(Mono::time_point deadline) override {
        std::this_thread::sleep_until(deadline);
    }
    bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                    Mono::time_point deadline, const std::function<bool()>& done) override {
        return cv.wait_until(lock, deadline, done);
    }
};

}  // namespace

std::int64_t Clock::wall_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch())
        .count();
}

Clock& system() {
    static SystemClock clock;
    return clock;
}

namespace testing {

namespace {
// 2026-01-01T00:00:00Z.
constexpr std::chrono::seconds kDefaultWall{1767225600};
}  // namespace

ManualClock::ManualClock() : ManualClock(Wall::time_point(kDefaultWall)) {}

// The monotonic time starts well away from zero, so that "an instant before the start" is a
// valid time_point in tests too.
ManualClock::ManualClock(Wall::time_point wall)
    : mono_(Mono::time_point(std::chrono::hours(24 * 365))), wall_(wall) {}

Mono::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

Wall::time_point ManualClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::sleep_until(Mono::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (mono_ >= deadline) return;
    const auto parked = deadlines_.insert(deadline);
    changed_.notify_all();
    changed_.wait(lock, [&] { return mono_ >= deadline; });
    deadlines_.erase(parked);
    changed_.notify_all();
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                             Mono::time_point deadline, const std::function<bool()>& done) {
    if (done()) return true;
    if (now() >= deadline) return done();
    // The list is changed only with the caller's lock released: advance() takes the list's
    // mutex before the caller's, so holding both the other way round could deadlock.
    lock.unlock();
    {
        std::lock_guard list(notify_mutex_);
        parked_.push_back({&cv, lock.mutex()});
    }
    std::multiset<Mono::time_point>::iterator counted;
    {
        std::lock_guard count(mutex_);
        counted = deadlines_.insert(deadline);
        changed_.notify_all();
    }
    lock.lock();
    // advance() moves the time before it takes the caller's mutex to notify, so a move that
    // happens after the check below finds this thread inside cv.wait.
    while (!done() && now() < deadline)
        cv.wait(lock);
    lock.unlock();
    {
        std::lock_guard list(notify_mutex_);
        auto it = std::find_if(parked_.begin(), parked_.end(), [&](const Parked& p) {
            return p.cv == &cv && p.mutex == lock.mutex();
        });
        if (it != parked_.end()) parked_.erase(it);
    }
    {
        std::lock_guard count(mutex_);
        deadlines_.erase(counted);
        changed_.notify_all();
    }
    lock.lock();
    return done();
}

void ManualClock::advance(Mono::duration d) {
    {
        std::lock_guard lock(mutex_);
        mono_ += d;
        wall_ += std::chrono::duration_cast<Wall::duration>(d);
        changed_.notify_all();
    }
    wake_all();
}

void ManualClock::set_wall(Wall::time_point t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

void ManualClock::wake_all() {
    std::lock_guard list(notify_mutex_);
    for (const Parked& p : parked_) {
        std::lock_guard caller(*p.mutex);
        p.cv->notify_all();
    }
}

std::size_t ManualClock::parked_before_due() const {
    return std::size_t(std::distance(deadlines_.upper_bound(mono_), deadlines_.end()));
}

std::size_t ManualClock::waiters() const {
    std::lock_guard lock(mutex_);
    return parked_before_due();
}

bool ManualClock::await_waiters(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return parked_before_due() >= n; });
}

SteppingClock::SteppingClock() : mono_(Mono::now()), wall_(Wall::now()) {}

Mono::time_point SteppingClock::now() const {
    std::lock_guard lock(mutex_);
    return mono_;
}

Wall::time_point SteppingClock::wall_now() const {
    std::lock_guard lock(mutex_);
    return wall_;
}

namespace {
constexpr auto kRealStep = std::chrono::milliseconds(5);
}  // namespace

void SteppingClock::sleep_until(Mono::time_point deadline) {
    const auto pause = deadline - now();
    if (pause <= Mono::duration::zero()) return;
    std::this_thread::sleep_for(std::min<Mono::duration>(pause, kRealStep));
    advance(pause);
}

bool SteppingClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                               Mono::time_point deadline, const std::function<bool()>& done) {
    if (done()) return true;
    const auto pause = deadline - now();
    if (pause <= Mono::duration::zero()) return false;
    // A notify within the moment ends the wait early; otherwise the whole pause passes at once.
    if (cv.wait_for(lock, std::min<Mono::duration>(pause, kRealStep), done)) return true;
    advance(pause);
    return done();
}

void SteppingClock::advance(Mono::duration d) {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
}

void SteppingClock::set_wall(Wall::time_point t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

}  // namespace testing

}  // namespace klv::clock
