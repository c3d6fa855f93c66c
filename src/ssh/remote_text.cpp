#include "ssh/remote_text.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/utf8.hpp"

namespace klv::remote_text {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

nlohmann::ordered_json to_json(const TextVersion& version) {
    // The record's own writer fixes the member order; a parsed copy keeps it.
    return nlohmann::ordered_json::parse(records::write(version));
}

nlohmann::ordered_json to_json(const TextOpen& open) {
    return std::visit(Overloaded{[](const OpenText& t) {
                                     return nlohmann::ordered_json{{"kind", "text"},
                                                                   {"content", t.content},
                                                                   {"version", to_json(t.version)}};
                                 },
                                 [](const OpenTooLarge& t) {
                                     return nlohmann::ordered_json{{"kind", "too_large"},
                                                                   {"size", t.size},
                                                                   {"limit", t.limit}};
                                 },
                                 [](const OpenBinary&) {
                                     return nlohmann::ordered_json{{"kind", "binary"}};
                                 },
                                 [](const OpenNotUtf8&) {
                                     return nlohmann::ordered_json{{"kind", "not_utf8"}};
                                 }},
                      open);
}

nlohmann::ordered_json to_json(const TextSave& save) {
    return std::visit(
        Overloaded{
            [](const SaveDone& s) {
                return nlohmann::ordered_json{{"kind", "saved"}, {"version", to_json(s.version)}};
            },
            [](const SaveConflict&) {
                return nlohmann::ordered_json{{"kind", "conflict"}};
            }},
        save);
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * digest.size(), '\0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    return out;
}

TextOpen classify(std::string bytes, std::uint64_t limit, std::optional<std::int64_t> modified) {
    const std::uint64_t size = bytes.size();
    if (size > limit) return OpenTooLarge{size, limit};
    const std::size_t sniff = std::min(bytes.size(), kSniffBytes);
    if (std::memchr(bytes.data(), '\0', sniff) != nullptr) return OpenBinary{};
    // Checked before hashing: the hash of a file that cannot be opened is never needed.
    if (!utf8::is_valid(bytes)) return OpenNotUtf8{};
    auto sha256 = sha256_hex(bytes);
    return OpenText{std::move(bytes), TextVersion{size, modified, std::move(sha256)}};
}

}  // namespace klv::remote_text
