#pragma once
// The live heap of a benchmark process, counted in the global operator new and delete that this
// header replaces: include it in exactly one file of a benchmark executable. A PeakWatch started
// before a step gives the most the heap grew above its level at the start.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace klv::bench {

inline std::atomic<long long> g_live{0};
inline std::atomic<long long> g_peak{0};

inline void note_alloc(void* p) {
    if (!p) return;
    long long now = g_live.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                    static_cast<long long>(malloc_usable_size(p));
    long long peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

class PeakWatch {
  public:
    PeakWatch() : before_(g_live.load()) { g_peak.store(before_); }
    // Bytes above the level at the start.
    long long growth() const { return g_peak.load() - before_; }

  private:
    long long before_;
};

}  // namespace klv::bench

// Further files of the same executable define KLV_LIVE_HEAP_WATCH_ONLY first: the watch alone.
#ifndef KLV_LIVE_HEAP_WATCH_ONLY
void* operator new(std::size_t n) {
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    klv::bench::note_alloc(p);
    return p;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    klv::bench::g_live.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
    std::free(p);
#pragma GCC diagnostic pop
}
void operator delete(void* p, std::size_t) noexcept {
    operator delete(p);
}
#endif
