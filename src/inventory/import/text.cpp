#include "inventory/import/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace klv::commands::servers::inventory_import::text {

std::string lower(std::string_view s) {
    bool ascii = true;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    if (ascii) return ascii::to_lower(s);
    auto u =
        icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') return c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::uint64_t> unsigned_number(std::string_view s, int base, std::uint64_t max) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    const auto b = static_cast<std::uint64_t>(base);
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = digit_value(c, base);
        if (d < 0) return std::nullopt;
        const auto du = static_cast<std::uint64_t>(d);
        if (v > (max - du) / b) return std::nullopt;
        v = v * b + du;
    }
    return v;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(from, start);
        if (at == std::string_view::npos) break;
        out.append(s.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(s.substr(start));
    return out;
}

}  // namespace klv::commands::servers::inventory_import::text
