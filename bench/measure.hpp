#pragma once
// What the benchmarks measure with: medians of rounds, milliseconds since a start on the
// monotonic clock, and the process's resident size and its peak (VmHWM, which writing "5" to
// /proc/self/clear_refs resets).

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace klv::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

inline double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// A field of /proc/self/status in KiB.
inline long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return 0;
}

// The peak resident size in KiB.
inline long vm_hwm_kib() {
    return status_kib("VmHWM");
}

// The resident size in KiB now.
inline long rss_kib() {
    return status_kib("VmRSS");
}

// Starts the peak resident size again from the current one.
inline void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace klv::bench
