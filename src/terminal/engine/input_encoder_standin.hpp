#pragma once
// Temporary: the input encoder until os/input_encoder.hpp arrives (same signature). UTF-8 as it
// is; ISO-8859-1 and the single-byte tables inverted; "?" for everything else.

#include <string_view>

#include "base/utf8.hpp"
#include "os/output_decoder.hpp"
#include "os/single_byte_tables.hpp"

namespace klv {

template <class S>
void encode_input(OutputDecoder::Encoding encoding, std::string_view utf8_text, S& out) {
    using E = OutputDecoder::Encoding;
    if (encoding == E::utf_8) {
        out.append(utf8_text.data(), utf8_text.size());
        return;
    }
    const std::array<char16_t, 128>* table = nullptr;
    if (encoding == E::windows_1252) table = &decoding::k_windows_1252;
    if (encoding == E::windows_1256) table = &decoding::k_windows_1256;
    if (encoding == E::koi8_r) table = &decoding::k_koi8_r;
    for (std::size_t i = 0; i < utf8_text.size();) {
        std::size_t length = 0;
        const char32_t c = utf8::decode_at(utf8_text, i, length);
        i += length ? length : 1;
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (encoding == E::iso_8859_1) {
            out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
            continue;
        }
        char byte = '?';
        if (table)
            for (std::size_t b = 0; b < 128; ++b)
                if ((*table)[b] == c) byte = static_cast<char>(0x80 + b);
        out.push_back(byte);
    }
}

}  // namespace klv
