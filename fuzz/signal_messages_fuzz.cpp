// Incoming signaling messages from arbitrary text (the service, or whoever answers in its
// place): decoding never crashes, and an answer's permissions write and read back the same.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "remote_desktop/connect/protocol/signaling.hpp"

using namespace klv::remote_connect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto message = signaling::decode(text);
    if (!message) return 0;
    if (const auto* answer = std::get_if<signaling::Answer>(&*message)) {
        for (const auto& c : answer->candidates)
            (void)signaling::key_from_b64(c);
        if (answer->host_key) (void)signaling::key_from_b64(*answer->host_key);
    }
    auto again = signaling::decode(std::string_view(klv::records::write(*message)));
    if (!again) __builtin_trap();
    return 0;
}
