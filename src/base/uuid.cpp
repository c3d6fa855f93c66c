#include "base/uuid.hpp"

#include <array>

namespace klv::uuid {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(text[i]) != prefix[i]) return false;
    return true;
}

// The 32 digits of the hyphenated or plain form, lower-cased.
std::optional<std::string> digits(std::string_view text) {
    constexpr std::array<std::size_t, 4> kHyphens{8, 13, 18, 23};
    std::string out;
    out.reserve(32);
    if (text.size() == 36) {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool hyphen_here =
                i == kHyphens[0] || i == kHyphens[1] || i == kHyphens[2] || i == kHyphens[3];
            if (hyphen_here) {
                if (text[i] != '-') return std::nullopt;
            } else if (!is_hex(text[i])) {
                return std::nullopt;
            } else {
                out.push_back(lower(text[i]));
            }
        }
        return out;
    }
    if (text.size() == 32) {
        for (char c : text) {
            if (!is_hex(c)) return std::nullopt;
            out.push_back(lower(c));
        }
        return out;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> canonical(std::string_view text) {
    if (starts_with_nocase(text, "urn:uuid:")) {
        text.remove_prefix(9);
        if (text.size() != 36) return std::nullopt;
    } else if (!text.empty() && text.front() == '{') {
        if (text.size() < 2 || text.back() != '}') return std::nullopt;
        text = text.substr(1, text.size() - 2);
        if (text.size() != 36 && text.size() != 32) return std::nullopt;
    }
    auto d = digits(text);
    if (!d) return std::nullopt;
    std::string out;
    out.reserve(36);
    out.append(*d, 0, 8).push_back('-');
    out.append(*d, 8, 4).push_back('-');
    out.append(*d, 12, 4).push_back('-');
    out.append(*d, 16, 4).push_back('-');
    out.append(*d, 20, 12);
    return out;
}

bool is_canonical(std::string_view text) {
    auto c = canonical(text);
    return c && *c == text;
}

}  // namespace klv::uuid
