// The media records on arbitrary text, as a viewer's input message and a host's display list:
// what reads is written back and reads again to the same values (a display's non-finite scale is
// written as null, which no longer reads as a number, so only finite ones are compared).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "remote_desktop/media/records.hpp"

using namespace klv::remote_connect::media;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto events = klv::records::read<std::vector<InputEvent>>(text)) {
        const auto back = klv::records::read<std::vector<InputEvent>>(
            std::string_view(klv::records::write(*events)));
        if (!back || *back != *events) __builtin_trap();
    }
    if (auto displays = klv::records::read<std::vector<DisplayInfo>>(text)) {
        bool finite = true;
        for (const auto& d : *displays)
            finite = finite && std::isfinite(d.scale);
        const auto back = klv::records::read<std::vector<DisplayInfo>>(
            std::string_view(klv::records::write(*displays)));
        if (finite && (!back || *back != *displays)) __builtin_trap();
    }
    return 0;
}
