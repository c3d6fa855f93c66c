#include "cli/list_json.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace klv::cli {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_string_array(std::string& out, const std::vector<std::string>& items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, items[i]);
    }
    out.push_back(']');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t plain = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (c >= 0x80) {
            length = utf8::sequence_length(text, i);
            if (length > 0) {
                i += length;
                continue;
            }
            out.append(text.substr(plain, i - plain));
            utf8::decode_at(text, i, length);
            out.append(kReplacement);
        } else {
            out.append(text.substr(plain, i - plain));
            switch (c) {
                case '"':
                    out.append("\\\"");
                    break;
                case '\\':
                    out.append("\\\\");
                    break;
                case '\b':
                    out.append("\\b");
                    break;
                case '\t':
                    out.append("\\t");
                    break;
                case '\n':
                    out.append("\\n");
                    break;
                case '\f':
                    out.append("\\f");
                    break;
                case '\r':
                    out.append("\\r");
                    break;
                default: {
                    const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                    out.append(escape, sizeof escape);
                }
            }
        }
        i += length;
        plain = i;
    }
    out.append(text.substr(plain));
    out.push_back('"');
}

std::string list_json(std::span<const database::ServerSummary> servers) {
    std::string out;
    // The keys and punctuation of one entry take about 110 bytes; the values are added to that.
    std::size_t size = 3;
    for (const auto& s : servers) {
        size += 128 + s.environment.size() + s.host.size() + s.id.size() + s.name.size() +
                s.username.size() + (s.group_name ? s.group_name->size() : 0);
        for (const auto* list : {&s.protocols, &s.tags})
            for (const auto& item : *list)
                size += item.size() + 3;
    }
    out.reserve(size);
    out.push_back('[');
    bool first = true;
    for (const auto& s : servers) {
        out.append(first ? "{\"environment\":" : ",{\"environment\":");
        first = false;
        append_json_string(out, s.environment);
        out.append(",\"group\":");
        if (s.group_name)
            append_json_string(out, *s.group_name);
        else
            out.append("null");
        out.append(",\"host\":");
        append_json_string(out, s.host);
        out.append(",\"id\":");
        append_json_string(out, s.id);
        out.append(",\"name\":");
        append_json_string(out, s.name);
        out.append(",\"port\":");
        fmt::format_to(std::back_inserter(out), "{}", s.port);
        out.append(",\"protocols\":");
        append_string_array(out, s.protocols);
        out.append(",\"tags\":");
        append_string_array(out, s.tags);
        out.append(",\"username\":");
        append_json_string(out, s.username);
        out.push_back('}');
    }
    out.append("]\n");
    return out;
}

}  // namespace klv::cli
