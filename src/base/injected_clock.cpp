#include "base/injected_clock.hpp"

#include <algorithm>
#include <thread>

namespace klv::clocks {
namespace {

class SystemClock final : public Clock {
  public:
    std::chrono::steady_clock::time_point steady_now() override {
        return std::chrono::steady_clock::now();
    }
    std::chrono::system_clock::time_point wall_now() override {
        return std::chrono::system_clock::now();
    }
    void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

std::int64_t Clock::wall_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_now().time_since_epoch())
        .count();
}

Clock& system() {
    static SystemClock clock;
    return clock;
}

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}

std::chrono::steady_clock::time_point ManualClock::steady_now() {
    std::lock_guard lock(mutex_);
    return steady_;
}

std::chrono::system_clock::time_point ManualClock::wall_now() {
    std::lock_guard lock(mutex_);
    return wall_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) {
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(d, std::chrono::milliseconds(5)));
    advance(d);
}

void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

void ManualClock::set_wall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
}

}  // namespace klv::clocks
