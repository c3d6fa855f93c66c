// The reader of an HTTP check from a server on arbitrary output, framed as its section and as
// the whole output: a result or an error text, never a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "network/http_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const klv::service_inventory::Markers markers("k");
    for (const std::string& out : {"k@@CHECK@@\n" + text + "\nk@@RC@@ 0\nk@@END@@\n", text})
        for (const char* url : {"https://example.org/", "http://example.org/"})
            (void)klv::network_tools::parse_http({out, "", 0, true}, markers, url);
    return 0;
}
