// Presence documents come from the account service: any payload either reads to a snapshot that
// holds only entries fresh at the pass time and expires after it, or gives one message.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "team/presence/document.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    // 2026-01-01T00:00:00Z, the time the seeds are written for.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
    auto snapshot = klv::presence::parse(payload, "dev-1", "org-1", now);
    if (!snapshot) {
        if (snapshot.error().message().empty()) __builtin_trap();
        return 0;
    }
    if (snapshot->expires_at <= now) __builtin_trap();
    for (const auto& e : snapshot->entries)
        if (!klv::presence::fresh(e, now)) __builtin_trap();
    return 0;
}
