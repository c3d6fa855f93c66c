#include "models/ssh_proxy.hpp"

#include <fmt/format.h>

#include "inventory/host_identity/target.hpp"
#include "models/text_rules.hpp"

namespace klv::models {

std::optional<std::string> SshProxy::validate() const {
    if (kind == ProxyKind::unsupported) return std::string(kProxyUnsupportedMessage);
    if (host_identity::validate_target(host, port) || host.find('%') != std::string::npos)
        return std::string(kProxyHostMessage);
    if (username) {
        const std::string& u = *username;
        bool ok = !u.empty() && u.size() <= 255 && u.front() != '-' &&
                  text::for_each_code_point(u, [](char32_t c) {
                      if (text::is_control(c) || text::is_whitespace(c)) return false;
                      return std::string_view("!\"%&':<>\\^`|").find(static_cast<char>(c)) ==
                                 std::string_view::npos ||
                             c > 0x7F;
                  });
        if (!ok) return std::string(kProxyUserMessage);
    }
    return std::nullopt;
}

std::string SshProxy::describe() const {
    std::string_view k = records::enum_spelling(kind);
    if (host.find(':') != std::string::npos) return fmt::format("{} proxy [{}]:{}", k, host, port);
    return fmt::format("{} proxy {}:{}", k, host, port);
}

std::optional<std::string> SshProxy::secret_ref() const {
    if (!username) return std::nullopt;
    std::string lower = host;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return fmt::format("proxy::{}://{}@{}:{}", records::enum_spelling(kind), *username, lower,
                       port);
}

}  // namespace klv::models
