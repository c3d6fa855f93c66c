#include "os/input_encoder.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "os/single_byte_tables.hpp"
#include "os/whatwg_index.hpp"

namespace klv::decoding {
namespace {

using Enc = OutputDecoder::Encoding;

// The byte of each character of a single-byte encoding's upper half, sorted by character.
using ByteOf = std::array<std::pair<char16_t, std::uint8_t>, 128>;

ByteOf invert(const std::array<char16_t, 128>& upper) {
    ByteOf inverse{};
    for (std::size_t b = 0; b < upper.size(); ++b)
        inverse[b] = {upper[b], static_cast<std::uint8_t>(0x80 + b)};
    // A stable sort keeps the lowest byte first should a character appear twice.
    std::stable_sort(inverse.begin(), inverse.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return inverse;
}

const ByteOf& single_byte(Enc e) {
    static const ByteOf w1252 = invert(k_windows_1252);
    static const ByteOf w1256 = invert(k_windows_1256);
    static const ByteOf koi8r = invert(k_koi8_r);
    switch (e) {
        case Enc::windows_1256:
            return w1256;
        case Enc::koi8_r:
            return koi8r;
        default:
            return w1252;
    }
}

// The first pointer of each character of the Basic Multilingual Plane in an index (every
// character of these indexes lies there), kNoPointer where it has none.
constexpr std::uint16_t kNoPointer = 0xFFFF;
using PointerOf = std::vector<std::uint16_t>;

PointerOf invert(const Index& index, std::size_t skip_from = 0, std::size_t skip_to = 0) {
    PointerOf inverse(0x10000, kNoPointer);
    for (std::size_t p = 0; p < index.points.size(); ++p) {
        if (p >= skip_from && p < skip_to) continue;
        const char32_t cp = index.points[p];
        if (cp != 0 && cp < inverse.size() && inverse[cp] == kNoPointer)
            inverse[cp] = static_cast<std::uint16_t>(p);
    }
    return inverse;
}

std::uint16_t pointer_in(const PointerOf& inverse, char32_t cp) {
    return cp < inverse.size() ? inverse[cp] : kNoPointer;
}

// The Shift_JIS encoder leaves out the pointers 8272-8835, the NEC selection of IBM extensions,
// so that those characters take their IBM codes (lead bytes 0xFA-0xFC).
const PointerOf& shift_jis_pointers() {
    static const PointerOf inverse = invert(jis0208(), 8272, 8836);
    return inverse;
}

const PointerOf& euc_kr_pointers() {
    static const PointerOf inverse = invert(euc_kr());
    return inverse;
}

const PointerOf& gbk_pointers() {
    static const PointerOf inverse = invert(gb18030_two_byte());
    return inverse;
}

std::size_t unencodable(char out[2]) {
    out[0] = '?';
    return 1;
}

std::size_t one(char out[2], unsigned byte) {
    out[0] = static_cast<char>(byte);
    return 1;
}

std::size_t two(char out[2], unsigned lead, unsigned trail) {
    out[0] = static_cast<char>(lead);
    out[1] = static_cast<char>(trail);
    return 2;
}

std::size_t encode_single_byte(Enc e, char32_t cp, char out[2]) {
    const ByteOf& inverse = single_byte(e);
    const auto it = std::lower_bound(inverse.begin(), inverse.end(), cp,
                                     [](const auto& entry, char32_t c) { return entry.first < c; });
    if (it == inverse.end() || it->first != cp) return unencodable(out);
    return one(out, it->second);
}

std::size_t encode_shift_jis(char32_t cp, char out[2]) {
    if (cp <= 0x80) return one(out, cp);
    if (cp == 0xA5) return one(out, 0x5C);
    if (cp == 0x203E) return one(out, 0x7E);
    if (cp >= 0xFF61 && cp <= 0xFF9F) return one(out, cp - 0xFF61 + 0xA1);
    if (cp == 0x2212) cp = 0xFF0D;
    const std::uint16_t pointer = pointer_in(shift_jis_pointers(), cp);
    if (pointer == kNoPointer) return unencodable(out);
    const unsigned lead = pointer / 188, trail = pointer % 188;
    return two(out, lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
}

std::size_t encode_euc_kr(char32_t cp, char out[2]) {
    if (cp < 0x80) return one(out, cp);
    const std::uint16_t pointer = pointer_in(euc_kr_pointers(), cp);
    if (pointer == kNoPointer) return unencodable(out);
    return two(out, pointer / 190 + 0x81, pointer % 190 + 0x41);
}

// GBK is the GB18030 encoder without its four-byte codes.
std::size_t encode_gbk(char32_t cp, char out[2]) {
    if (cp < 0x80) return one(out, cp);
    // The standard gives U+E5E5 no code: its old code 0xA3 0xA0 is read as U+3000 in deployed
    // content.
    if (cp == 0xE5E5) return unencodable(out);
    if (cp == 0x20AC) return one(out, 0x80);
    const std::uint16_t pointer = pointer_in(gbk_pointers(), cp);
    if (pointer == kNoPointer) return unencodable(out);
    const unsigned trail = pointer % 190;
    return two(out, pointer / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
}

}  // namespace

std::size_t encode_char(OutputDecoder::Encoding encoding, char32_t cp, char out[2]) {
    if (cp < 0x80) return one(out, cp);
    switch (encoding) {
        case Enc::iso_8859_1:
            return cp < 0x100 ? one(out, cp) : unencodable(out);
        case Enc::windows_1252:
        case Enc::windows_1256:
        case Enc::koi8_r:
            return encode_single_byte(encoding, cp, out);
        case Enc::shift_jis:
            return encode_shift_jis(cp, out);
        case Enc::euc_kr:
            return encode_euc_kr(cp, out);
        case Enc::gbk:
            return encode_gbk(cp, out);
        case Enc::utf_8:
            break;
    }
    return unencodable(out);
}

}  // namespace klv::decoding
