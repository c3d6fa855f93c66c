#include "cli/list_json.hpp"

#include <array>
#include <charconv>

#include "base/utf8.hpp"

namespace klv::cli {
namespace {

// A piece is handed on once it reaches this size.
constexpr std::size_t kPiece = 64 * 1024;

enum ByteKind : unsigned char { kPlain, kEscaped, kNonAscii };

constexpr std::array<unsigned char, 256> kKinds = [] {
    std::array<unsigned char, 256> kinds{};
    for (int c = 0; c < 0x20; ++c)
        kinds[c] = kEscaped;
    kinds['"'] = kinds['\\'] = kEscaped;
    for (int c = 0x80; c < 0x100; ++c)
        kinds[c] = kNonAscii;
    return kinds;
}();

void append_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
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

void append_string_array(std::string& out, std::span<const std::string_view> items) {
    out.push_back('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, items[i]);
    }
    out.push_back(']');
}

void append_entry(std::string& out, const database::ServerSummary& s) {
    out.append("{\"environment\":");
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
    char digits[8];
    const auto end = std::to_chars(digits, digits + sizeof digits, s.port).ptr;
    out.append(digits, end);
    out.append(",\"protocols\":");
    append_string_array(out, s.protocols);
    out.append(",\"tags\":");
    append_string_array(out, s.tags);
    out.append(",\"username\":");
    append_json_string(out, s.username);
    out.push_back('}');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    out.push_back('"');
    std::size_t plain = 0;  // the first byte not yet copied
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const unsigned char kind = kKinds[c];
        if (kind == kPlain) {
            ++i;
            continue;
        }
        std::size_t length = 1;
        if (kind == kNonAscii) {
            length = utf8::sequence_length(text, i);
            if (length > 0) {
                i += length;
                continue;
            }
            out.append(text, plain, i - plain);
            utf8::decode_at(text, i, length);
            out.append(kReplacement);
        } else {
            out.append(text, plain, i - plain);
            append_escape(out, c);
        }
        i += length;
        plain = i;
    }
    out.append(text, plain);
    out.push_back('"');
}

void write_list_json(const database::ServerSummaries& servers,
                     const std::function<void(std::string_view)>& write) {
    std::string piece;
    piece.reserve(kPiece + 4096);
    piece.push_back('[');
    for (std::size_t i = 0; i < servers.size(); ++i) {
        if (i > 0) piece.push_back(',');
        append_entry(piece, servers[i]);
        if (piece.size() >= kPiece) {
            write(piece);
            piece.clear();
        }
    }
    piece.append("]\n");
    write(piece);
}

}  // namespace klv::cli
