// The saved sessions of PuTTY (registry export) and the saved sites of WinSCP (registry export or
// WinSCP.ini). Password values are never looked up.

#include <fmt/format.h>

#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/sessions.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

constexpr std::string_view k_default_settings = "Default Settings";

std::string_view value_of(const Session& s, std::string_view key) {
    const std::string* v = s.find(key);
    return v == nullptr ? std::string_view() : std::string_view(*v);
}

// A PuTTY port: a decimal number 1 to 65535 with an optional '+'; anything else is none.
std::optional<std::uint16_t> putty_port(std::string_view t) {
    const auto v = text::unsigned_number(t, 10, 65535);
    if (!v || *v == 0) return std::nullopt;
    return static_cast<std::uint16_t>(*v);
}

std::optional<std::string> winscp_protocol_problem(std::string_view protocol,
                                                   std::string_view ftps) {
    if (protocol.empty() || protocol == "0" || protocol == "1" || protocol == "2")
        return std::nullopt;
    if (protocol == "5")
        return ftps == "1"
                   ? std::string("uses FTPS with implicit TLS, which Kelvantrim does not support")
                   : std::string(
                         "an FTP site: FTP profiles need their password, which is never "
                         "imported; add this server by hand");
    if (protocol == "6") return std::string("uses WebDAV, which Kelvantrim does not support");
    if (protocol == "7") return std::string("uses Amazon S3, which Kelvantrim does not support");
    return fmt::format("uses WinSCP protocol {}, which Kelvantrim does not know", protocol);
}

}  // namespace

Candidates read_putty(std::string_view t) {
    Candidates out;
    for (const Session& s : sessions(t)) {
        if (out.size() >= k_max_candidates) break;
        if (s.name == k_default_settings) continue;
        const std::string_view protocol = value_of(s, "Protocol");
        if (!protocol.empty() && protocol != "ssh") continue;
        const std::string_view host_name = value_of(s, "HostName");
        const std::size_t at = host_name.rfind('@');
        const std::string_view host =
            at == std::string_view::npos ? host_name : host_name.substr(at + 1);
        const std::string_view user_in_front =
            at == std::string_view::npos ? std::string_view() : host_name.substr(0, at);
        if (text::is_blank(host)) continue;
        ImportCandidate c = candidate(s.name, host);
        const std::string_view user = value_of(s, "UserName");
        c.username = user.empty() ? user_in_front : user;
        if (auto port = putty_port(value_of(s, "PortNumber"))) c.port = *port;
        c.notes = fmt::format("Imported from PuTTY session \"{}\".", s.name);
        putty_key(c, value_of(s, "PublicKeyFile"));
        out.push_back(std::move(c));
    }
    return out;
}

Candidates read_winscp(std::string_view t) {
    const std::vector<Session> all = sessions(t);
    const Session* defaults = nullptr;
    for (const Session& s : all)
        if (s.name == k_default_settings) {
            defaults = &s;
            break;
        }
    Candidates out;
    Bastions bastions;
    for (const Session& s : all) {
        if (out.size() >= k_max_candidates) break;
        // A value of the site, else of "Default Settings", percent-decoded.
        auto value = [&](std::string_view key) {
            const std::string* v = s.find(key);
            if (v == nullptr && defaults != nullptr) v = defaults->find(key);
            return v == nullptr ? std::string() : percent_decode(*v);
        };
        if (s.name == k_default_settings || value("IsWorkspace") == "1") continue;
        const std::string host_name = value("HostName");
        const std::string user_name = value("UserName");
        const auto [user, host] = split_user_host(host_name, user_name);
        if (text::is_blank(host)) continue;
        const std::size_t slash = s.name.rfind('/');
        const std::string_view whole = s.name;
        const std::string_view site = slash == std::string::npos ? whole : whole.substr(slash + 1);
        ImportCandidate c = candidate(site, host);
        c.username = text::trim(user);
        if (slash != std::string::npos) set_folder(c, whole.substr(0, slash));
        c.notes = fmt::format("Imported from WinSCP site \"{}\".", s.name);
        putty_key(c, value("PublicKeyFile"));
        set_port(c, value("PortNumber"));
        if (auto problem = winscp_protocol_problem(value("FSProtocol"), value("Ftps"))) {
            c.problem = std::move(problem);
            out.push_back(std::move(c));
            continue;
        }
        if (value("Tunnel") == "1") {
            const std::string tunnel_host_name = value("TunnelHostName");
            const std::string tunnel_user_name = value("TunnelUserName");
            const auto [tunnel_user, tunnel_host] =
                split_user_host(tunnel_host_name, tunnel_user_name);
            if (text::is_blank(tunnel_host)) {
                c.problem = "its SSH tunnel names no host";
            } else {
                const std::string port = value("TunnelPortNumber");
                const std::string key = value("TunnelPublicKeyFile");
                bastions.route(
                    out, c,
                    Bastions::Spec{
                        .user = text::trim(tunnel_user),
                        .host = text::trim(tunnel_host),
                        .port_text = port,
                        .key_file = key,
                        .note = fmt::format(
                            "Imported from WinSCP as the SSH tunnel host of site \"{}\".",
                            s.name)});
            }
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace klv::commands::servers::inventory_import
