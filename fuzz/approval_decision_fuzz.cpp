// The reader of an approver's decision on arbitrary bytes (the bytes are opened from a seal that
// another device made): a decision or one error, and a decision that reads writes bytes that read
// back to the same decision.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "runbooks/execution/approval_decision.hpp"

using namespace klv::runbook_approval;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto decision = read_decision(bytes);
    if (!decision) {
        if (decision.error().display().empty()) __builtin_trap();
        return 0;
    }
    const auto written = to_bytes(*decision);
    auto again = read_decision(written);
    if (!again || *again != *decision || to_bytes(*again) != written) __builtin_trap();
    return 0;
}
