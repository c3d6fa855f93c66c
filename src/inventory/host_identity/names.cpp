#include "inventory/host_identity/names.hpp"

#include <openssl/evp.h>

#include <array>
#include <charconv>

#include "base/base64.hpp"

namespace klv::host_identity {
namespace {

std::array<unsigned char, 32> sha256(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return digest;
}

}  // namespace

std::string known_hosts_target(std::string_view host, std::uint16_t port) {
    if (port == 22) return std::string(host);
    return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string route_target(std::string_view host, std::uint16_t port) {
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.find(':') != std::string::npos) lower = "[" + lower + "]";
    return lower + ":" + std::to_string(port);
}

std::optional<std::pair<std::string, std::uint16_t>> parse_route_target(std::string_view target) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view host = target.substr(0, colon);
    const std::string_view port_text = target.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;
    }
    unsigned port = 0;
    const auto [end, ec] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() ||
        port == 0 || port > 65535)
        return std::nullopt;
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

std::string route_name(std::span<const Endpoint> hops, std::string_view host, std::uint16_t port) {
    std::string text;
    for (const auto& hop : hops) {
        text += route_target(hop.host, hop.port);
        text += '>';
    }
    text += route_target(host, port);
    const auto digest = sha256(text);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "klv-route-";
    for (std::size_t i = 0; i < 16; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 15];
    }
    return name;
}

std::string reached_name(std::string_view host, std::uint16_t port,
                         std::span<const Endpoint> hops) {
    if (hops.empty()) return known_hosts_target(host, port);
    return route_name(hops, host, port);
}

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto bytes = base64::decode(text, true);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::optional<std::string> blob_key_type(std::string_view blob) {
    if (blob.size() < 4) return std::nullopt;
    const auto b = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(blob[i]));
    };
    const std::uint32_t length = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    if (length > blob.size() - 4) return std::nullopt;
    return std::string(blob.substr(4, length));
}

std::optional<std::string> fingerprint(std::string_view base64_key) {
    const auto blob = decode_base64(base64_key);
    if (!blob) return std::nullopt;
    const auto digest = sha256(*blob);
    return "SHA256:" + base64::encode(reinterpret_cast<const std::uint8_t*>(digest.data()),
                                      digest.size(), false);
}

}  // namespace klv::host_identity
