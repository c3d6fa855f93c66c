#pragma once
// UTC time as RFC 3339 text. Store rows write the offset as "+00:00" with as many fraction digits
// as the instant needs (none, 3, 6 or 9); the log writes "Z" with milliseconds.

#include <chrono>
#include <string>

namespace klv::time {

using Clock = std::chrono::system_clock;

enum class Fraction {
    kAuto,    // 0, 3, 6 or 9 digits: the fewest that keep the instant exact
    kMillis,  // always 3
    kMicros,  // always 6
    kNanos,   // always 9
    kNone,    // whole seconds (truncated)
};

enum class Offset { kPlusZero, kZ };

std::string format_rfc3339(Clock::time_point t, Fraction fraction, Offset offset);

// The form of every timestamp the store writes.
inline std::string store_now() {
    return format_rfc3339(Clock::now(), Fraction::kAuto, Offset::kPlusZero);
}
// The form of every log line.
inline std::string log_now() {
    return format_rfc3339(Clock::now(), Fraction::kMillis, Offset::kZ);
}

}  // namespace klv::time
