#pragma once
// Standard Base64 (RFC 4648 section 4): the alphabet with "+" and "/".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace klv::base64 {

// `pad` chooses the "=" padding.
std::string encode(const std::uint8_t* data, std::size_t size, bool pad);
// Decodes with padding (`padded`) or without it; nothing on malformed input. One spelling per
// value: the unused low bits of the last character must be zero, as OpenSSH's decoder requires.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, bool padded);

// The URL-safe alphabet ("-" and "_" in place of "+" and "/", RFC 4648 section 5), always
// without padding: a "=" or a character of the standard alphabet makes decode_url fail, as do
// nonzero unused bits.
std::string encode_url(const std::uint8_t* data, std::size_t size);
std::optional<std::vector<std::uint8_t>> decode_url(std::string_view text);

namespace detail {
int decode_char(char c);  // the value of an alphabet character, else -1
}  // namespace detail

// As `decode`, into `out` (a byte container with reserve and push_back, such as a buffer that
// wipes itself), which is reserved once so that no copy of the bytes is left behind in a freed
// block; false on malformed input, when `out` may hold a part of the bytes.
template <class Out>
bool decode_into(std::string_view text, bool padded, Out& out) {
    if (padded) {
        if (text.size() % 4 != 0) return false;
        if (text.ends_with("=="))
            text.remove_suffix(2);
        else if (text.ends_with('='))
            text.remove_suffix(1);
    }
    if (text.size() % 4 == 1) return false;
    out.reserve(out.size() + text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = detail::decode_char(c);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
        }
    }
    return bits == 0 || (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace klv::base64
