#include "ssh/route_proxy.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/try.hpp"
#include "os/shell.hpp"
#include "ssh/args_detail.hpp"
#include "tunnels/relay/proxy_command.hpp"

namespace klv::route {
namespace {

struct RelayOverride {
    std::mutex mutex;
    std::optional<std::string> program;
};

RelayOverride& relay_override() {
    static RelayOverride r;
    return r;
}

std::optional<std::string> relay_program() {
    auto& r = relay_override();
    std::lock_guard lock(r.mutex);
    return r.program;
}

// The "-W" operand: explicit host and port, never the %h and %p tokens, so that the text means
// the same at every nesting level.
std::string forward_target(std::string_view host, std::uint16_t port) {
    if (host.find(':') != std::string_view::npos && !host.starts_with('['))
        return fmt::format("[{}]:{}", host, port);
    return fmt::format("{}:{}", host, port);
}

// A word of characters that no shell treats specially goes bare, any other word in single quotes.
// Quoting every word would be correct too, but each nesting level triples the quotes inside it,
// and a route of the most hops allowed would then exceed what the kernel takes as one argument.
void append_word(std::string& text, std::string_view word) {
    const bool bare = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("%+,-./:=@_").find(c) != std::string_view::npos;
    });
    if (bare)
        text += word;
    else
        text += shell::quote(word);
}

}  // namespace

namespace detail {

Result<std::string> proxy_command(const models::SshProxy& proxy, std::string_view host,
                                  std::uint16_t port) {
    auto line = proxy_tunnel::command_line(proxy, host, port, relay_program());
    if (!line) return fail(line.error());
    return std::move(*line);
}

Result<std::string> hop_command(ssh_manager::detail::Hops hops, std::string_view next_host,
                                std::uint16_t next_port, bool interactive,
                                const std::optional<models::SshProxy>& entry_proxy) {
    static const models::SshOptions kNoOptions;
    const auto& hop = hops.back();
    const auto& profile = hop.server;
    const bool password = models::RouteHop::auth(hop).kind == models::HopAuth::Kind::password;
    // A legacy jump host has no profile options of its own, only its address and key file.
    const auto& options = hop.legacy ? kNoOptions : profile.ssh_options;
    // Only the first hop opens a connection of its own; the later ones are reached through the
    // hops before them. The server's proxy comes first, since it is what gets this computer out.
    const auto& entry = entry_proxy || hops.size() > 1 ? entry_proxy : options.proxy;

    std::vector<std::string> words{"ssh"};
    auto base = KLV_TRY(ssh_manager::detail::base_opts(
        profile, options, hops.first(hops.size() - 1), entry, interactive));
    words.reserve(base.size() + 24);
    words.insert(words.end(), std::make_move_iterator(base.begin()),
                 std::make_move_iterator(base.end()));
    if (!interactive)
        words.insert(words.end(),
                     {"-o", ssh_manager::batch_mode_for(password ? "password" : "key")});
    if (password) {
        words.insert(words.end(), {"-o", "NumberOfPasswordPrompts=1", "-o",
                                   "PreferredAuthentications=keyboard-interactive,password", "-o",
                                   "PubkeyAuthentication=no"});
    } else {
        KLV_TRY(ssh_manager::detail::push_key_args(profile, options, words));
    }
    words.insert(words.end(),
                 {"-p", std::to_string(profile.port), "-W", forward_target(next_host, next_port),
                  profile.username + "@" + profile.host});

    std::size_t size = 0;
    for (const auto& word : words)
        size += word.size() + 3;
    std::string text;
    text.reserve(size + size / 8);
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        append_word(text, word);
    }
    // The ssh that runs this text as its ProxyCommand expands "%" tokens once; every nesting
    // level therefore adds one doubling to what the levels inside it already carry.
    if (text.find('%') == std::string::npos) return text;
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (const char c : text) {
        escaped += c;
        if (c == '%') escaped += '%';
    }
    return escaped;
}

}  // namespace detail

Result<std::string> hop_command(const ssh_manager::Route& route, std::size_t index,
                                std::string_view next_host, std::uint16_t next_port,
                                bool interactive,
                                const std::optional<models::SshProxy>& entry_proxy) {
    if (index >= route.size())
        return fail(fmt::format("bastion hop {} is not part of a route of {} hops", index + 1,
                                route.size()));
    return detail::hop_command(std::span(route).first(index + 1), next_host, next_port, interactive,
                               entry_proxy);
}

Result<std::optional<std::string>> connection_proxy_command(const models::Server& server,
                                                            const ssh_manager::Route& route,
                                                            bool interactive) {
    const auto& proxy = server.ssh_options.proxy;
    if (route.empty()) {
        if (!proxy) return std::optional<std::string>();
        return std::optional<std::string>(
            KLV_TRY(detail::proxy_command(*proxy, server.host, server.port)));
    }
    return std::optional<std::string>(
        KLV_TRY(detail::hop_command(route, server.host, server.port, interactive, proxy)));
}

}  // namespace klv::route

namespace klv::ssh_manager::testing {

void set_relay_executable(std::optional<std::string> program) {
    auto& r = klv::route::relay_override();
    std::lock_guard lock(r.mutex);
    r.program = std::move(program);
}

}  // namespace klv::ssh_manager::testing
