#pragma once
// The judges and the conclusion of the clock-drift recipe: the server's clock against this
// computer's, whether time synchronisation is on and synchronised, and what the time daemon says.
// remote_epoch_ms also reads the clocks of incidents and the cross-host timeline.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "operations/diagnostics/vocabulary.hpp"

namespace klv::diagnostic_recipes {

namespace catalog {
// Milliseconds since the epoch from `date -u +%s.%N` output ("1700000000.123456789"); nothing
// when the first line is not such a reading or its milliseconds do not fit in 64 bits.
std::optional<std::int64_t> remote_epoch_ms(std::string_view output);
// An offset in milliseconds as seconds with one decimal, rounded half away from zero, and its
// sign: "+45.2 s", "-0.3 s", "+0.0 s". Takes any difference of two 64-bit readings.
std::string offset_text(std::int64_t remote_ms, std::int64_t local_ms);
}  // namespace catalog

Finding judge_clock_offset(const JudgeInput& input);
Finding judge_time_sync(const JudgeInput& input);
Finding judge_ntp_status(const JudgeInput& input);

std::vector<Cause> conclude_clock(const Ctx& ctx);

}  // namespace klv::diagnostic_recipes
