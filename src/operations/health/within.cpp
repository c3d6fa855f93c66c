#include "operations/health/within.hpp"

#include <fmt/format.h>

#include "app/startup_report/startup_report.hpp"
#include "base/threads.hpp"

namespace klv::health_monitor::detail {

bool start_within(std::function<void()> body) {
    auto thread = threads::spawn("health-within", std::move(body));
    if (!thread) {
        startup_report::warn(fmt::format("health monitor: could not start a time-limited wait: {}",
                                         thread.error().display()));
        return false;
    }
    thread->detach();
    return true;
}

}  // namespace klv::health_monitor::detail
