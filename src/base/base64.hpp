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

}  // namespace klv::base64
