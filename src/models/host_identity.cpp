#include "models/host_identity.hpp"

#include "models/text_rules.hpp"

namespace klv::host_identity {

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
    if (user.empty() || user.front() == '-' || models::text::has_control_or_whitespace(user))
        return std::string(kInvalidUserMessage);
    return std::nullopt;
}

}  // namespace klv::host_identity
