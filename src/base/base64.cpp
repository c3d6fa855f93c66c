#include "base/base64.hpp"

#include <array>

namespace klv::base64 {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

namespace detail {
int decode_char(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace detail

std::string encode(const std::uint8_t* data, std::size_t size, bool pad) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (size - i == 1) {
        const std::uint32_t n = data[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (size - i == 2) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// The same rules as decode_into, a group of four characters at a time: replies of the account
// service carry megabytes of Base64.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, bool padded) {
    if (padded) {
        if (text.size() % 4 != 0) return std::nullopt;
        if (text.ends_with("=="))
            text.remove_suffix(2);
        else if (text.ends_with('='))
            text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) return std::nullopt;
    // Four tables of each character's value already shifted into its place in a group of
    // three bytes; an invalid character sets the top bit, checked once per group.
    struct Tables {
        std::array<std::array<std::uint32_t, 256>, 4> shifted{};
        std::array<std::int8_t, 256> value{};
    };
    static const Tables tables = [] {
        Tables t;
        for (int c = 0; c < 256; ++c) {
            const int v = detail::decode_char(static_cast<char>(c));
            t.value[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(v);
            for (int k = 0; k < 4; ++k)
                t.shifted[static_cast<std::size_t>(k)][static_cast<std::size_t>(c)] =
                    v < 0 ? 0x80000000u : static_cast<std::uint32_t>(v) << (18 - 6 * k);
        }
        return t;
    }();
    auto value = [&](char c) { return tables.value[static_cast<unsigned char>(c)]; };
    std::vector<std::uint8_t> out(text.size() / 4 * 3 +
                                  (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
    const std::size_t whole = text.size() / 4 * 4;
    std::uint8_t* w = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < whole; i += 4) {
        const std::uint32_t n = tables.shifted[0][p[i]] | tables.shifted[1][p[i + 1]] |
                                tables.shifted[2][p[i + 2]] | tables.shifted[3][p[i + 3]];
        if (n & 0x80000000u) return std::nullopt;
        w[0] = static_cast<std::uint8_t>(n >> 16);
        w[1] = static_cast<std::uint8_t>(n >> 8);
        w[2] = static_cast<std::uint8_t>(n);
        w += 3;
    }
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = whole; i < text.size(); ++i) {
        const int v = value(text[i]);
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            *w++ = static_cast<std::uint8_t>((acc >> bits) & 0xFF);
        }
    }
    // The unused low bits of the last character must be zero (one spelling per value).
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string encode_url(const std::uint8_t* data, std::size_t size) {
    std::string out = encode(data, size, false);
    for (char& c : out) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text) {
    std::string standard(text);
    for (char& c : standard) {
        if (c == '+' || c == '/' || c == '=') return std::nullopt;
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    return decode(standard, false);
}

}  // namespace klv::base64
