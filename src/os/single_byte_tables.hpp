#pragma once
// Tables of the single-byte terminal encodings: the character of each byte from 0x80 up.

#include <array>

namespace klv::decoding {

extern const std::array<char16_t, 128> k_windows_1252;
extern const std::array<char16_t, 128> k_windows_1256;
extern const std::array<char16_t, 128> k_koi8_r;

}  // namespace klv::decoding
