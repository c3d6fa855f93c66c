#include "ai/mcp/server/json_text.hpp"

#include <cstdint>

#include "base/utf8.hpp"
#include "models/record.hpp"

namespace klv::mcp_server {

using nlohmann::json;

void append_json_string(std::string& out, std::string_view text) {
    // The record layer's writer: for UTF-8 text the same bytes nlohmann's dump writes.
    records::escape_string(out, text);
}

// A tool's answer is mostly one long text, which nlohmann escapes byte by byte through a
// decoder; here a valid text goes out in runs between the bytes that need an escape. Values
// whose text is not plainly theirs (floating point numbers, binary, texts that are not UTF-8)
// are written by nlohmann itself, so the bytes stay the same.
void append_compact(std::string& out, const json& value) {
    switch (value.type()) {
        case json::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [k, v] : value.items()) {
                if (!first) out += ',';
                first = false;
                append_compact(out, json(k));
                out += ':';
                append_compact(out, v);
            }
            out += '}';
            return;
        }
        case json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& v : value) {
                if (!first) out += ',';
                first = false;
                append_compact(out, v);
            }
            out += ']';
            return;
        }
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            if (!utf8::is_valid(text)) break;
            append_json_string(out, text);
            return;
        }
        case json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case json::value_t::null:
            out += "null";
            return;
        case json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        case json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        default:
            break;
    }
    out += value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace klv::mcp_server
