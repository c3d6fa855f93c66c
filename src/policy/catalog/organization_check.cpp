#include "policy/catalog/organization_check.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/uuid.hpp"
#include "policy/catalog/catalog.hpp"

namespace klv::policy {

namespace {

// Counts Unicode scalar values and finds control characters (C0, DEL and C1) in UTF-8 text.
struct TextShape {
    std::size_t chars = 0;
    bool control = false;
};

TextShape shape(std::string_view s) {
    TextShape out;
    for (std::size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = b;
        if (len == 2 && i + 1 < s.size()) cp = ((b & 0x1F) << 6) | (s[i + 1] & 0x3F);
        if (cp < 32 || (cp >= 127 && cp <= 159)) out.control = true;
        ++out.chars;
        i += len;
    }
    return out;
}

std::optional<std::string> bounded_name(std::string_view text, std::size_t max,
                                        std::string_view what) {
    TextShape s = shape(text);
    bool blank = text.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos;
    if (s.chars > max || blank || s.control)
        return fmt::format("{} must be 1 to {} printable characters", what, max);
    return std::nullopt;
}

}  // namespace

std::optional<std::string> validate_organization(const OrganizationFacts& org) {
    if (!uuid::canonical(org.id)) return "organization id must be a UUID";
    if (auto e = bounded_name(org.name, 80, "organization name")) return e;
    if (org.team) {
        if (!uuid::canonical(org.team->id)) return "team id must be a UUID";
        if (auto e = bounded_name(org.team->name, 60, "team name")) return e;
    }
    if (org.policy_version) {
        const std::string_view v = *org.policy_version;
        if (v.empty() || v.size() > 128 ||
            !std::all_of(v.begin(), v.end(), [](char c) { return c >= 33 && c <= 126; }))
            return "policy_version must be 1 to 128 visible ASCII characters";
    }
    if (org.policies) {
        for (const auto& [key, value] : *org.policies) {
            const CatalogPolicy* p = CATALOG().find(key);
            if (!p) continue;
            if (auto parsed = p->kind.parse(value); !parsed)
                return fmt::format("policy {}: {}", key, parsed.error().message());
        }
    }
    return std::nullopt;
}

}  // namespace klv::policy
