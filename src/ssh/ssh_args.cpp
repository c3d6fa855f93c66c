#include "ssh/ssh_args.hpp"

#include <string.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/host_identity/known_hosts.hpp"
#include "inventory/host_identity/names.hpp"
#include "inventory/host_identity/store.hpp"
#include "inventory/host_identity/target.hpp"
#include "os/shell.hpp"
#include "ssh/args_detail.hpp"
#include "ssh/remote_guard.hpp"
#include "ssh/route_proxy.hpp"
#include "store/rows/servers.hpp"

namespace klv::ssh_manager {
namespace {

std::atomic<bool> g_prompts_available{false};

// The SHA-1 key exchanges that old servers still need, in the order they are offered.
constexpr std::array<std::string_view, 3> kLegacyKex = {"diffie-hellman-group14-sha1",
                                                        "diffie-hellman-group-exchange-sha1",
                                                        "diffie-hellman-group1-sha1"};

constexpr std::string_view kPasswordPreference =
    "PreferredAuthentications=keyboard-interactive,password";

constexpr std::string_view kScpPathMessage =
    "this server has no SFTP subsystem, and the legacy scp protocol would pass this remote path, "
    "which contains spaces or shell characters, to the remote shell. Rename it on the server or "
    "enable its SFTP subsystem to transfer it";

void opt(std::vector<std::string>& args, std::string value) {
    args.emplace_back("-o");
    args.push_back(std::move(value));
}

bool signs_in_with_password(const models::Server& server) {
    return server.auth_type == "password";
}

bool present(const std::optional<std::string>& value) {
    return value && !utf8::is_blank(*value);
}

std::string double_percent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

// Names from imports, sync and organisation items reach ssh and scp as words of their command
// line: a host or user beginning with "-" would be read as an option, so every builder checks
// again whatever was checked when the profile was saved.
Status check_target(const models::Server& server) {
    if (auto why = host_identity::validate_target(server.host, server.port, server.username))
        return refuse_setting(*why);
    KLV_TRY(database::validate_connection_target(server.host, server.username));
    return {};
}

std::string destination(const models::Server& server) {
    return server.username + "@" + server.host;
}

void push_password_preference(std::vector<std::string>& args) {
    opt(args, std::string(kPasswordPreference));
    opt(args, "PubkeyAuthentication=no");
}

bool route_uses_password(const models::Server& server, const Route& route) {
    if (signs_in_with_password(server)) return true;
    return std::any_of(route.begin(), route.end(), [](const models::RouteHop& hop) {
        return models::RouteHop::auth(hop).kind == models::HopAuth::Kind::password;
    });
}

Result<std::string> own_executable() {
    std::vector<char> buf(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0)
            return fail(fmt::format("cannot locate Kelvantrim for the askpass helper: {}",
                                    ::strerror(errno)));
        if (static_cast<std::size_t>(n) < buf.size())
            return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

// A letter or a number in the Unicode sense, or one of the few punctuation characters that no
// shell treats specially.
bool plain_path_character(char32_t c) {
    if (c < 0x80) {
        const auto a = static_cast<char>(c);
        return (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9') ||
               std::string_view("+,-./:=@_~").find(a) != std::string_view::npos;
    }
    const auto cp = static_cast<UChar32>(c);
    return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
}

bool plain_remote_path(std::string_view path) {
    if (path.empty() || path.front() == '-' || path.front() == '~' || path.front() == '=')
        return false;
    for (std::size_t i = 0; i < path.size();) {
        std::size_t length = 0;
        const char32_t c = utf8::decode_at(path, i, length);
        if (c == utf8::kReplacement && utf8::sequence_length(path, i) == 0) return false;
        if (!plain_path_character(c)) return false;
        i += std::max<std::size_t>(1, length);
    }
    return true;
}

}  // namespace

bool interactive_prompts_available() {
    return g_prompts_available.load(std::memory_order_acquire);
}

void set_interactive_prompts_available(bool available) {
    g_prompts_available.store(available, std::memory_order_release);
}

Result<std::string> escaped_option_path(std::string_view label, const std::filesystem::path& path) {
    const std::string value = platform::ssh_option_path(path);
    if (value.find("${") != std::string::npos)
        return fail(fmt::format("the {} path must not contain \"${{\"", label));
    return double_percent(value);
}

namespace detail {

Result<std::vector<std::string>> base_opts(const models::Server& server,
                                           const models::SshOptions& o, Hops before,
                                           const std::optional<models::SshProxy>& entry_proxy,
                                           bool interactive) {
    KLV_TRY(check_target(server));
    const auto store = host_identity::known_hosts_path();
    if (!store) return fail(std::string(host_identity::kNotInitializedMessage));
    const auto known_hosts = KLV_TRY(escaped_option_path("Kelvantrim known_hosts", *store));

    std::vector<std::string> args;
    args.reserve(32);
    opt(args, "StrictHostKeyChecking=yes");
    opt(args, "UserKnownHostsFile=" + known_hosts);
    opt(args, "GlobalKnownHostsFile=/dev/null");
    opt(args, "UpdateHostKeys=no");
    opt(args, "CheckHostIP=no");
    // Behind bastions the address is only meaningful together with the way to it.
    if (!before.empty())
        opt(args, "HostKeyAlias=" + host_identity::reached_name(server.host, server.port, before));
    opt(args, "ConnectTimeout=10");
    opt(args, fmt::format("ServerAliveInterval={}", o.keepalive_secs.value_or(15)));
    opt(args, "ServerAliveCountMax=3");
    if (o.legacy_algorithms) {
        const auto& supported = supported_kex_algorithms();
        std::string kex;
        for (const auto name : kLegacyKex) {
            if (std::find(supported.begin(), supported.end(), name) == supported.end()) continue;
            if (!kex.empty()) kex += ',';
            kex += name;
        }
        // "+" with an algorithm the client lacks would make ssh refuse the whole option.
        if (!kex.empty()) opt(args, "KexAlgorithms=+" + kex);
        opt(args, "HostKeyAlgorithms=+ssh-rsa");
        opt(args, "PubkeyAcceptedKeyTypes=+ssh-rsa");
    }
    if (o.compression) opt(args, "Compression=yes");
    if (!o.env_vars.empty()) {
        std::string pairs;
        for (const auto& var : o.env_vars) {
            if (!pairs.empty()) pairs += ' ';
            const auto pair = var.name + "=" + var.value;
            if (var.value.find_first_of(" \t") != std::string::npos)
                pairs += "\"" + pair + "\"";
            else
                pairs += pair;
        }
        opt(args, "SetEnv=" + pairs);
    }
    if (!before.empty())
        opt(args,
            "ProxyCommand=" + KLV_TRY(route::detail::hop_command(before, server.host, server.port,
                                                                 interactive, entry_proxy)));
    else if (entry_proxy)
        opt(args, "ProxyCommand=" + KLV_TRY(route::detail::proxy_command(*entry_proxy, server.host,
                                                                         server.port)));
    return args;
}

Status push_key_args(const models::Server& server, const models::SshOptions& o,
                     std::vector<std::string>& args) {
    // Built aside, so that a refused path leaves the caller's list as it was.
    std::vector<std::string> keys;
    if (present(server.private_key_path)) {
        opt(keys,
            "IdentityFile=" + KLV_TRY(escaped_option_path(
                                  "key file", platform::ordinary_path(*server.private_key_path))));
        opt(keys, "IdentitiesOnly=yes");
    }
    if (present(o.certificate_path))
        opt(keys, "CertificateFile=" +
                      KLV_TRY(escaped_option_path("certificate file",
                                                  platform::ordinary_path(*o.certificate_path))));
    if (present(o.identity_agent)) {
        const auto& agent = *o.identity_agent;
        if (agent == "none" || agent == "SSH_AUTH_SOCK") {
            opt(keys, "IdentityAgent=" + agent);
        } else if (agent != "pageant") {
            // Pageant exists only on Windows; here it means the default agent.
            opt(keys, "IdentityAgent=" + KLV_TRY(escaped_option_path(
                                             "SSH agent", platform::ordinary_path(agent))));
        }
    }
    // ssh expands nothing in the provider's path.
    if (present(o.pkcs11_provider)) opt(keys, "PKCS11Provider=" + *o.pkcs11_provider);
    std::move(keys.begin(), keys.end(), std::back_inserter(args));
    return {};
}

}  // namespace detail

Result<std::vector<std::string>> base_opts_for(const models::Server& server, const Route& route,
                                               bool interactive) {
    return detail::base_opts(server, server.ssh_options, route, server.ssh_options.proxy,
                             interactive);
}

Status push_key_args(const models::Server& server, std::vector<std::string>& args) {
    if (signs_in_with_password(server)) return {};
    return detail::push_key_args(server, server.ssh_options, args);
}

Status push_login_args(const models::Server& server, std::vector<std::string>& args) {
    std::vector<std::string> login{"-p", std::to_string(server.port)};
    if (signs_in_with_password(server))
        push_password_preference(login);
    else
        KLV_TRY(push_key_args(server, login));
    std::move(login.begin(), login.end(), std::back_inserter(args));
    return {};
}

Result<SshCommand> interactive_argv_via(const models::Server& server, const Route& route) {
    // The hops may prompt: the terminal (or the user of the command line) answers them.
    auto args = KLV_TRY(base_opts_for(server, route, true));
    args.insert(args.end(), {"-tt", "-o", "SendEnv=COLORTERM"});
    const auto& o = server.ssh_options;
    if (o.forward_agent) args.emplace_back("-A");
    if (o.forward_x11)
        args.emplace_back(*o.forward_x11 == models::X11Forwarding::trusted ? "-Y" : "-X");
    KLV_TRY(push_login_args(server, args));
    args.push_back(destination(server));
    return SshCommand{"ssh", std::move(args), std::nullopt};
}

std::string batch_mode_for(std::string_view auth_type, bool unattended) {
    // A stored password is supplied through the relay even when nobody watches.
    if (auth_type == "password") return "BatchMode=no";
    if (!unattended && interactive_prompts_available()) return "BatchMode=no";
    return "BatchMode=yes";
}

std::string batch_mode_for(const models::Server& server, bool unattended) {
    return batch_mode_for(server.auth_type, unattended);
}

Result<SshCommand> password_argv_for(const models::Server& server, const Route& route,
                                     std::vector<std::string> args, bool /*unattended*/) {
    // The relay answers a password prompt once; a second prompt means the password was wrong,
    // and asking again would only repeat the failure (and could lock the account).
    if (route_uses_password(server, route))
        args.insert(args.begin(), {"-o", "NumberOfPasswordPrompts=1"});
    return SshCommand{"ssh", std::move(args), std::nullopt};
}

Result<SshCommand> wrap_for(const models::Server& server, const Route& route, std::string program,
                            std::vector<std::string> args, bool unattended) {
    KLV_TRY(own_executable());
    auto command = KLV_TRY(password_argv_for(server, route, std::move(args), unattended));
    command.program = std::move(program);
    return command;
}

Result<SshCommand> exec_argv_with(const models::Server& server, const Route& route, RunMode mode,
                                  std::string_view text, bool unattended) {
    auto args = KLV_TRY(base_opts_for(server, route, false));
    opt(args, batch_mode_for(server, unattended));
    args.insert(args.end(), {"-T", "-p", std::to_string(server.port)});
    if (signs_in_with_password(server))
        push_password_preference(args);
    else
        KLV_TRY(push_key_args(server, args));
    args.push_back(destination(server));
    auto guarded = remote_guard::wrap(mode, text);
    args.push_back(std::move(guarded.remote_command));
    auto command = KLV_TRY(password_argv_for(server, route, std::move(args), unattended));
    command.input = std::move(guarded.input);
    return command;
}

std::expected<std::string, std::string> scp_remote_operand(const models::Server& server,
                                                           std::string_view path) {
    if (auto checked = check_target(server); !checked)
        return std::unexpected(checked.error().display());
    // Without SFTP, scp hands the path to the remote shell: only words that no shell splits or
    // expands may pass.
    if (!plain_remote_path(path))
        return std::unexpected(fmt::format("{}: {}", kScpPathMessage, utf8::to_lossy(path)));
    const bool bracket =
        server.host.find(':') != std::string::npos && !server.host.starts_with('[');
    return fmt::format("{}@{}{}{}:{}", server.username, bracket ? "[" : "", server.host,
                       bracket ? "]" : "", path);
}

std::string scp_local_operand(const std::filesystem::path& path) {
    const auto text = utf8::to_lossy(path.string());
    if (text.starts_with('/')) return text;
    return "./" + text;
}

}  // namespace klv::ssh_manager
