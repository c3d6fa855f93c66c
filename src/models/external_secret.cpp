#include "models/external_secret.hpp"

#include "models/text_rules.hpp"

namespace klv::models {

std::expected<VaultReference, std::string> vault_reference(std::string_view reference) {
    auto refuse = [] { return std::unexpected(std::string(kVaultMessage)); };
    VaultReference out;
    std::string_view path = reference;
    auto hash = reference.find('#');
    if (hash == std::string_view::npos) {
        out.field = "password";
    } else {
        path = reference.substr(0, hash);
        out.field = std::string(reference.substr(hash + 1));
        if (out.field.empty()) return refuse();
    }
    std::size_t start = 0;
    for (;;) {
        auto slash = path.find('/', start);
        std::string_view seg = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return refuse();
        out.segments.emplace_back(seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::expected<std::string, std::string> vault_request_path(const VaultReference& reference) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string path;
    for (const std::string& seg : reference.segments) {
        std::string decoded;
        for (std::size_t i = 0; i < seg.size(); ++i) {
            if (seg[i] == '%' && i + 2 < seg.size() && hex(seg[i + 1]) >= 0 &&
                hex(seg[i + 2]) >= 0) {
                decoded.push_back(static_cast<char>(hex(seg[i + 1]) * 16 + hex(seg[i + 2])));
                i += 2;
            } else {
                decoded.push_back(seg[i]);
            }
        }
        if (seg.empty() || decoded == "." || decoded == "..")
            return std::unexpected(std::string(kVaultMessage));
        if (!path.empty()) path.push_back('/');
        for (unsigned char c : seg) {
            bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                              c == '~';
            if (unreserved) {
                path.push_back(static_cast<char>(c));
            } else {
                path.push_back('%');
                path.push_back(kHex[c >> 4]);
                path.push_back(kHex[c & 0xF]);
            }
        }
    }
    return path;
}

std::optional<std::string> ExternalSecret::validate() const {
    std::string_view r = reference;
    std::string_view trimmed = text::trim(r);
    if (trimmed.empty() || trimmed.size() != r.size() || text::char_count(r) > 512 ||
        text::has_control(r))
        return std::string(kSecretReferenceMessage);
    switch (manager) {
        case SecretManager::one_password: {
            if (!r.starts_with("op://")) return std::string(kOnePasswordMessage);
            std::string_view rest = r.substr(5);
            std::size_t parts = 0;
            std::size_t start = 0;
            for (;;) {
                auto slash = rest.find('/', start);
                auto part =
                    rest.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                       : slash - start);
                if (part.empty()) return std::string(kOnePasswordMessage);
                ++parts;
                if (slash == std::string_view::npos) break;
                start = slash + 1;
            }
            if (parts != 3 && parts != 4) return std::string(kOnePasswordMessage);
            return std::nullopt;
        }
        case SecretManager::bitwarden:
            if (r.front() == '-') return std::string(kBitwardenMessage);
            return std::nullopt;
        case SecretManager::vault:
            if (auto v = vault_reference(r); !v) return v.error();
            return std::nullopt;
        case SecretManager::unsupported:
            return std::string(kSecretManagerUnsupportedMessage);
    }
    return std::nullopt;
}

}  // namespace klv::models
