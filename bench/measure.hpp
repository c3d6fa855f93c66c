#pragma once
// What the benchmarks measure with: medians of rounds, milliseconds since a start on the
// monotonic clock, and the process's peak resident size (VmHWM, which writing "5" to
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

// The peak resident size in KiB.
inline long vm_hwm_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

}  // namespace klv::bench
