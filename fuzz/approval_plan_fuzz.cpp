// The approval plan reader on arbitrary bytes (plans come from other devices): a plan or one
// error, and a plan that reads writes bytes that read back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runbooks/execution/approval_plan.hpp"

using namespace klv::runbook_approval;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto plan = read_plan(bytes);
    if (!plan) {
        if (plan.error().display().empty()) __builtin_trap();
        return 0;
    }
    const auto written = plan->to_bytes();
    auto again = read_plan(written);
    if (!again || again->to_bytes() != written) __builtin_trap();
    if (plan->hash().size() != 64) __builtin_trap();
    (void)plan->targets_production();
    return 0;
}
