// The whole import preview on arbitrary bytes: it must return, within its bounds, without a
// memory fault, and every preview it gives must serialise and keep its routes inside itself.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inventory/import/preview.hpp"

using namespace klv::commands::servers::inventory_import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > k_max_input_bytes) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto p = preview(bytes);
    if (!p) {
        if (p.error().empty()) __builtin_trap();
        return 0;
    }
    if (p->candidates.size() > k_max_candidates) __builtin_trap();
    for (std::size_t i = 0; i < p->candidates.size(); ++i) {
        const ImportCandidate& c = p->candidates[i];
        for (std::uint32_t at : c.route)
            if (at >= i) __builtin_trap();  // a bastion stands before the entries it serves
        if (c.group_name && c.group_name->size() > k_max_folder_bytes) __builtin_trap();
    }
    if (to_json(*p).empty()) __builtin_trap();
    return 0;
}
