#include "base/priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace klv::priority {

void run_below_the_window() {
    thread_local bool lowered = false;
    if (lowered) return;
    lowered = true;
    // A failure leaves the thread at its priority, which is only slower for the window.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
}

}  // namespace klv::priority
