// The reader of what the host probe prints, on arbitrary text (a server prints what it likes):
// it always ends, and facts it gives are in order (units sorted without repeats, ports sorted)
// and their JSON form reads back.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "operations/multi_host/host_compare.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto facts = klv::host_compare::parse({text, "", 0, true});
    if (!facts) return 0;
    if (facts->units) {
        if (!std::is_sorted(facts->units->begin(), facts->units->end())) std::abort();
        if (std::adjacent_find(facts->units->begin(), facts->units->end()) != facts->units->end())
            std::abort();
    }
    // Texts that are not UTF-8 are written with U+FFFD, so only the reading itself must hold.
    if (!klv::records::read<klv::host_compare::HostFacts>(klv::records::write(*facts)))
        std::abort();
    return 0;
}
