#include "inventory/host_identity/target.hpp"

#include "base/utf8.hpp"

namespace klv::host_identity {
namespace {

bool has_control_or_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t c = utf8::decode_at(text, i, length);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || utf8::is_white_space(c)) return true;
        i += length == 0 ? 1 : length;
    }
    return false;
}

}  // namespace

std::optional<std::string> validate_target(std::string_view host, std::uint16_t port) {
    bool ok = !host.empty() && host.front() != '-';
    for (char c : host) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '%' || c == '-' || c == '.' || c == ':' || c == '_';
        if (!allowed) ok = false;
    }
    if (!ok) return std::string(kInvalidHostMessage);
    if (port == 0) return std::string(kInvalidPortMessage);
    return std::nullopt;
}

std::optional<std::string> validate_target(std::string_view host, std::uint16_t port,
                                           std::string_view user) {
    if (auto e = validate_target(host, port)) return e;
    if (user.empty() || user.front() == '-' || has_control_or_white_space(user))
        return std::string(kInvalidUserMessage);
    return std::nullopt;
}

}  // namespace klv::host_identity
