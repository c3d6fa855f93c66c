// Connect session records from arbitrary bytes (what a peer's opened record may hold): what
// decodes encodes and decodes again to the same message (a display's non-finite scale is written
// as null, which no longer reads, so such host infos are not compared).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "remote_desktop/connect/protocol/protocol.hpp"

using namespace klv::remote_connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto message = protocol::decode(protocol::ByteView(data, size));
    if (!message) return 0;
    if (const auto* info = std::get_if<protocol::HostInfo>(&*message))
        for (const auto& d : info->displays)
            if (!std::isfinite(d.scale)) return 0;
    auto record = protocol::encode(*message);
    if (!record) __builtin_trap();
    auto back = protocol::decode(*record);
    if (!back || *back != *message) __builtin_trap();
    return 0;
}
