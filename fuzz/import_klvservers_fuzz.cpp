// The servers exchange file's reader on arbitrary bytes: it must return without a memory fault,
// refuse with a message or give a preview whose routes point only at earlier entries, and every
// preview must serialise.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "inventory/import/klvservers.hpp"

using namespace klv::commands::servers::inventory_import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto p = klvservers::read(bytes, std::nullopt);
    if (!p) {
        if (p.error().empty()) __builtin_trap();
        return 0;
    }
    if (p->format != InventoryFormat::klvservers) __builtin_trap();
    if (p->candidates.size() > klvservers::k_max_servers) __builtin_trap();
    for (std::size_t i = 0; i < p->candidates.size(); ++i) {
        const ImportCandidate& c = p->candidates[i];
        if (c.route.size() > klvservers::k_max_route) __builtin_trap();
        for (std::uint32_t at : c.route)
            if (at >= i) __builtin_trap();
        if (c.private_key_path) __builtin_trap();  // no folder to find keys in
    }
    if (to_json(*p).empty()) __builtin_trap();
    return 0;
}
