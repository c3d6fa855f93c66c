// The DER walk to a certificate's end of validity on arbitrary bytes: an answer or nothing,
// never a read outside the input; every element der_next gives lies inside what it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "network/tls_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    (void)klv::network_tools::not_after_ms(bytes);
    if (auto e = klv::network_tools::der_next(bytes)) {
        if (e->content.data() < bytes.data() ||
            e->rest.data() + e->rest.size() != bytes.data() + size)
            std::abort();
    }
    return 0;
}
