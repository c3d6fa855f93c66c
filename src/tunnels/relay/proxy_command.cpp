#include "tunnels/relay/proxy_command.hpp"

#include <string.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <vector>

#include "base/utf8.hpp"
#include "inventory/host_identity/target.hpp"
#include "os/shell.hpp"

namespace klv::proxy_tunnel {
namespace {

std::string_view kind_word(ProxyKind kind) {
    return kind == ProxyKind::http ? "http" : kind == ProxyKind::socks5 ? "socks5" : "unsupported";
}

std::string double_percent(std::string_view word) {
    std::string out;
    for (const char c : word) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::expected<std::string, std::string> running_executable() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return std::unexpected(fmt::format("cannot locate Kelvantrim for the proxy command: {}",
                                               ::strerror(errno)));
        if (static_cast<std::size_t>(n) < buf.size())
            return klv::utf8::to_lossy(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

std::expected<std::string, std::string> command_line(const SshProxy& proxy,
                                                     std::string_view target_host,
                                                     std::uint16_t target_port,
                                                     std::optional<std::string> exe) {
    if (auto why = proxy.validate()) return std::unexpected(*why);
    if (auto why = host_identity::validate_target(target_host, target_port))
        return std::unexpected(*why);
    if (!exe) {
        auto found = running_executable();
        if (!found) return std::unexpected(found.error());
        exe = std::move(*found);
    } else {
        exe = klv::utf8::to_lossy(*exe);
    }
    std::vector<std::string> words{*exe,
                                   "--proxy-connect",
                                   std::string(kind_word(proxy.kind)),
                                   proxy.host,
                                   std::to_string(proxy.port),
                                   std::string(target_host),
                                   std::to_string(target_port)};
    if (proxy.username) words.push_back(*proxy.username);
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += shell::quote(double_percent(w));
    }
    return line;
}

std::string audit_detail(std::string_view base, const std::optional<SshProxy>& proxy) {
    if (!proxy) return std::string(base);
    return fmt::format("{} via {}", base, proxy->describe());
}

}  // namespace klv::proxy_tunnel
