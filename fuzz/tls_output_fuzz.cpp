// The reader of a certificate check from a server on arbitrary output, framed as its section and
// as the whole output: a result, never a crash; only a failed result lacks an expiry.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "network/tls_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace nt = klv::network_tools;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const klv::service_inventory::Markers markers("k");
    for (const std::string& out : {"k@@TLS@@\n" + text + "\nk@@END@@\n", text}) {
        const auto result = nt::parse_tls({out, "", 0, true}, markers);
        if (result.state != nt::TlsState::failed && !result.expires_at_ms) std::abort();
        (void)nt::curl_date(text);
    }
    return 0;
}
