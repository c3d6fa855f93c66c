#pragma once
// Encoding of the text typed into a terminal for a session whose console uses a legacy character
// encoding: the inverse of `OutputDecoder`, built from the same tables, under the encoder rules of
// the WHATWG Encoding Standard. Typed text may hold a password, so the encoder writes straight
// into the caller's buffer (a wiping string) and keeps no copy of its own.

#include <string.h>  // explicit_bzero

#include <cstddef>
#include <string_view>

#include "base/utf8.hpp"
#include "os/output_decoder.hpp"

namespace klv {

namespace decoding {

// Writes the one or two bytes of the character `cp` in `encoding` to `out` and returns how many;
// a character the encoding cannot encode is "?". UTF-8 is not handled here.
std::size_t encode_char(OutputDecoder::Encoding encoding, char32_t cp, char out[2]);

}  // namespace decoding

// Appends `utf8` to `out` in `encoding` (any `std::basic_string` of char). UTF-8 passes the bytes
// unchanged, invalid ones included; every other encoding reads the text as UTF-8 with U+FFFD for
// each ill-formed part and encodes character by character, "?" standing for whatever it cannot
// encode.
template <class S>
void encode_input(OutputDecoder::Encoding encoding, std::string_view utf8, S& out) {
    if (encoding == OutputDecoder::Encoding::utf_8) {
        out.append(utf8.data(), utf8.size());
        return;
    }
    // A character never takes more bytes than its UTF-8 form, so this is the only allocation.
    out.reserve(out.size() + utf8.size());
    char bytes[2] = {0, 0};
    for (std::size_t i = 0; i < utf8.size();) {
        if (static_cast<unsigned char>(utf8[i]) < 0x80) {  // ASCII is itself in every encoding
            out.push_back(utf8[i++]);
            continue;
        }
        std::size_t length = 0;
        const char32_t cp = utf8::decode_at(utf8, i, length);
        i += length;
        out.append(bytes, decoding::encode_char(encoding, cp, bytes));
    }
    explicit_bzero(bytes, sizeof bytes);
}

}  // namespace klv
