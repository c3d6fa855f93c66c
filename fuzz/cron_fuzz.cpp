// The cron reader on arbitrary text: an expression or one message, and a read expression
// previews from a fixed instant in a zone with daylight-saving changes, or says why not.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runbooks/cron/cron.hpp"

using namespace klv::runbook_schedules;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = parse_cron(text);
    if (!parsed) {
        if (parsed.error().empty()) __builtin_trap();
        return 0;
    }
    static const auto zone =
        klv::local_time::zone("Europe/Berlin").value_or(klv::local_time::Zone());
    const Instant from(std::chrono::sys_days(std::chrono::year(2025) / 3 / 29));
    auto runs = preview_runs(text, from, zone);
    if (!runs && runs.error().empty()) __builtin_trap();
    if (runs && (runs->empty() || runs->size() > kPreviewRuns)) __builtin_trap();
    return 0;
}
