// The tolerant XML reader on arbitrary text: the tag stream always ends, the document reader
// keeps its limits, and unescaping never grows a text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inventory/import/xml.hpp"

using namespace klv::commands::servers::inventory_import;

namespace {

std::size_t depth_of(const XmlElement& e) {
    std::size_t deepest = 0;
    for (const auto& c : e.children) {
        const std::size_t d = depth_of(c);
        if (d > deepest) deepest = d;
    }
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    XmlTags tags(text);
    std::size_t left = text.size() + 1;
    while (true) {
        auto tag = tags.next();
        if (!tag || !*tag) break;
        // Every tag consumes text, so the stream ends.
        if (tags.rest().size() >= left) __builtin_trap();
        left = tags.rest().size();
        for (const auto& [name, value] : (*tag)->start.attributes)
            if (xml_unescape(value).size() > value.size()) __builtin_trap();
    }
    auto doc = xml_document(text);
    if (doc && depth_of(*doc) > k_xml_max_depth + 1) __builtin_trap();
    if (xml_unescape(text).size() > text.size()) __builtin_trap();
    return 0;
}
