#pragma once
// Small helpers for the vault cryptography tests: hex in and out, byte views of texts, and the
// table-driven check that flipping any byte of a sealed value makes it fail to open.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vault_crypto/vault_crypto.hpp"

namespace klv::vault_crypto::test {

inline Bytes unhex(std::string_view hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        ADD_FAILURE() << "not hex: " << c;
        return 0;
    };
    std::string digits;
    for (char c : hex)
        if (c != ' ' && c != '\n') digits.push_back(c);
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(nibble(digits[i]) << 4 | nibble(digits[i + 1])));
    return out;
}

inline std::string hex(ByteView bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
    const Bytes bytes = unhex(text);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

inline Bytes to_bytes(ByteView v) {
    return Bytes(v.begin(), v.end());
}
inline std::string to_text(ByteView v) {
    return std::string(v.begin(), v.end());
}

template <class A, class B>
bool same_bytes(const A& a, const B& b) {
    return std::equal(std::begin(a), std::end(a), std::begin(b), std::end(b));
}

// A named stretch of a sealed value and the error expected when one of its bytes changes.
struct Field {
    std::string name;
    std::size_t offset;
    std::size_t size;
    VaultCryptoError expected = VaultCryptoError::DecryptionFailed;
};

// Flips one bit in the first, the middle and the last byte of every field and expects `open` to
// refuse each result with the field's error. The fields must cover the value.
inline void expect_flips_refused(
    const Bytes& sealed, const std::vector<Field>& fields,
    const std::function<std::optional<VaultCryptoError>(ByteView)>& open) {
    std::size_t covered = 0;
    for (const auto& field : fields) {
        covered += field.size;
        for (std::size_t at :
             {field.offset, field.offset + field.size / 2, field.offset + field.size - 1}) {
            Bytes altered = sealed;
            altered.at(at) ^= 0x01;
            EXPECT_EQ(open(altered), field.expected) << "field " << field.name << ", byte " << at;
        }
    }
    EXPECT_EQ(covered, sealed.size()) << "the fields do not cover the value";
}

}  // namespace klv::vault_crypto::test
