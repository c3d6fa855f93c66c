// Team item bodies come from other members' devices: any bytes either read to an item that
// writes back to a body reading to the same item, byte-stable, or give one message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "team/items/kinds/team_item.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto item = klv::team_items::TeamItem::from_json(body);
    if (!item) {
        if (item.error().message().empty()) __builtin_trap();
        return 0;
    }
    auto written = item->to_json();
    if (!written) __builtin_trap();
    auto again = klv::team_items::TeamItem::from_json(*written);
    if (!again || !(*again == *item)) __builtin_trap();
    auto rewritten = again->to_json();
    if (!rewritten || *rewritten != *written) __builtin_trap();
    return 0;
}
