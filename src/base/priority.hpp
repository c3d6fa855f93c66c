#pragma once
// Background work that would otherwise take the processors from the window: the health monitor's
// probes, the scheduler's runs and the terminals' screen model. Their ssh logins and key
// exchanges can fill every core for a moment, and the page's own calls then wait for a core.

namespace klv::priority {

// Lowers the calling thread to nice 10, once per thread; the processes it starts afterwards
// inherit the value. Only for threads that end with their work or that never hold the store: a
// thread that holds the database lock at a low priority would make the window wait behind it.
void run_below_the_window();

}  // namespace klv::priority
