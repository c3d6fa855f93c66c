// MobaXterm.ini and .mxtsessions exports: one INI line per session in Bookmarks sections, its
// settings packed into '#'- and '%'-separated fields; SubRep names the section's folder.

#include <array>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

std::vector<std::string_view> split(std::string_view s, std::string_view at) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = s.find(at, start);
        if (end == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, end - start));
        start = end + at.size();
    }
}

struct Kind {
    std::string_view protocol;
    std::uint16_t port;
    int user;  // field numbers; -1: none
    int key;
    int gateway_host, gateway_port, gateway_user, gateway_key;
    int rd_gateway;
};

std::optional<Kind> kind_of(std::string_view kind) {
    if (kind == "0") return Kind{"ssh", 22, 3, 14, 8, 9, 10, 15, -1};
    if (kind == "4") return Kind{"rdp", 3389, 3, -1, 13, 14, 15, 18, 20};
    if (kind == "5") return Kind{"vnc", 5900, -1, -1, 5, 6, 7, 8, -1};
    if (kind == "7") return Kind{"ssh", 22, 3, 9, -1, -1, -1, -1, -1};
    return std::nullopt;
}

// The session kinds that are not imported, by MobaXterm's numbers (its session dialog's order:
// SSH, Telnet, Rsh, XDMCP, RDP, VNC, FTP, SFTP, Serial, File, Shell, Browser, Mosh, Amazon S3,
// WSL).
std::optional<std::string_view> kind_name(std::string_view kind) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> names = {{
        {"1", "Telnet session"},
        {"2", "Rsh session"},
        {"3", "XDMCP session"},
        {"6", "FTP session"},
        {"8", "serial session"},
        {"9", "file session"},
        {"10", "local shell"},
        {"12", "Mosh session"},
        {"13", "Amazon S3 session"},
        {"14", "WSL session"},
    }};
    for (const auto& [number, name] : names)
        if (number == kind) return name;
    return std::nullopt;
}

// A user field naming a credential saved in MobaXterm ("[joseph]") rather than a login name.
bool credential_reference(std::string_view user) {
    return user.size() >= 2 && user.front() == '[' && user.back() == ']';
}

constexpr std::string_view k_saved_credential =
    "uses a MobaXterm saved credential; set the user name after import";

// The folder of a SubRep value: its levels are separated by backslashes, and a "/" inside one
// level (a subnet such as 172.31.255.0/24) is written as the division slash, which looks the same,
// so that it does not start another level of the "/"-separated folder path.
std::string folder_path(std::string_view sub_rep) {
    std::string path;
    for (std::string_view level : split(text::trim(sub_rep), "\\")) {
        if (!path.empty()) path.push_back('/');
        path += text::replace_all(level, "/", "\u2215");
    }
    return path;
}

std::string key_path(std::string_view field) {
    return text::replace_all(text::trim(field), "_CurrentDrive_", "C");
}

void mobaxterm_session(std::string_view key, std::string_view value, std::string_view folder,
                       Candidates& out, Bastions& bastions) {
    const auto pieces = split(value, "#");
    const std::string_view settings = pieces.size() >= 3 ? pieces[2] : std::string_view();
    const auto fields = split(settings, "%");
    auto field = [&](int n) -> std::string_view {
        if (n < 0 || static_cast<std::size_t>(n) >= fields.size()) return {};
        return fields[static_cast<std::size_t>(n)];
    };
    const std::string_view kind_text = text::trim(field(0));
    const auto kind = kind_of(kind_text);
    if (!kind) {
        ImportCandidate c = candidate(key, "");
        set_folder(c, folder);
        if (kind_text.empty())
            c.problem = "its MobaXterm settings cannot be read";
        else if (kind_text == "11")
            c.problem = "a web page, which Kelvantrim does not open";
        else if (const auto name = kind_name(kind_text))
            c.problem = fmt::format(
                "a MobaXterm {}, which Kelvantrim does not import (only SSH, SFTP, RDP and VNC "
                "sessions are)",
                *name);
        else
            c.problem = fmt::format(
                "a MobaXterm session of type {}, which Kelvantrim does not import (only SSH, SFTP, "
                "RDP and VNC sessions are)",
                kind_text);
        out.push_back(std::move(c));
        return;
    }
    // "user@host" in the host field, as PuTTY takes it: the user field, when set, wins.
    const auto [user_in_front, host] = split_user_host(text::trim(field(1)), {});
    const std::string_view name = text::is_blank(key) ? host : text::trim(key);
    ImportCandidate c = candidate(name, host);
    c.protocol = kind->protocol;
    c.port = kind->port;
    if (pieces.size() >= 6)
        if (const std::string_view comment = text::trim(pieces[5]); !comment.empty())
            c.notes = text::replace_all(comment, "__DIEZE__", "#") + "\n\n";
    c.notes += fmt::format("Imported from MobaXterm session \"{}\".", c.name);
    set_folder(c, folder);
    bool saved_credential = false;
    if (kind->user >= 0 && fields.size() >= 4) {
        const std::string_view user = text::trim(field(kind->user));
        saved_credential = credential_reference(user);
        if (!saved_credential && user != "<default>") c.username = user;
    }
    if (kind->user >= 0 && c.username.empty() && !saved_credential)
        c.username = text::trim(user_in_front);
    if (kind->key >= 0) putty_key(c, key_path(field(kind->key)));
    if (!text::is_blank(field(2))) set_port(c, field(2));
    if (kind->rd_gateway >= 0 && fields.size() >= 21)
        if (const std::string_view gateway = text::trim(field(kind->rd_gateway)); !gateway.empty())
            c.notes += fmt::format(
                " It used the RD Gateway {}, which Kelvantrim does not support yet.", gateway);
    if (saved_credential) c.problem = std::string(k_saved_credential);
    if (c.host.empty()) c.problem = std::string(k_no_host);
    if (kind->gateway_host >= 0 && !c.problem) {
        std::vector<std::string> gateways;
        for (std::string_view part : split(text::trim(field(kind->gateway_host)), "__PIPE__"))
            if (const std::string_view p = text::trim(part); !p.empty()) gateways.emplace_back(p);
        std::string joined;
        for (const auto& g : gateways)
            joined += (joined.empty() ? "" : ", ") + g;
        if (gateways.empty()) {
        } else if (c.protocol != "ssh") {
            c.problem = fmt::format(
                "connects through the SSH gateway {}, which Kelvantrim supports for SSH servers "
                "only",
                joined);
        } else if (gateways.size() > 1) {
            c.problem = fmt::format(
                "connects through {} SSH gateways in a row ({}); add this server and its bastion "
                "route by hand",
                gateways.size(), joined);
        } else {
            const std::string key_file = key_path(field(kind->gateway_key));
            const auto [gateway_user_in_front, gateway_host] =
                split_user_host(gateways.front(), {});
            std::string_view gateway_user = text::trim(field(kind->gateway_user));
            if (gateway_user.empty() || gateway_user == "<default>")
                gateway_user = text::trim(gateway_user_in_front);
            const std::size_t before = out.size();
            bastions.route(
                out, c,
                Bastions::Spec{
                    .user = credential_reference(gateway_user) ? std::string_view() : gateway_user,
                    .host = gateway_host,
                    .port_text = text::trim(field(kind->gateway_port)),
                    .key_file = key_file,
                    .note = fmt::format(
                        "Imported from MobaXterm as the SSH gateway of session \"{}\".", c.name)});
            if (out.size() > before && credential_reference(gateway_user))
                out.back().problem = std::string(k_saved_credential);
        }
    }
    out.push_back(std::move(c));
}

}  // namespace

Candidates read_mobaxterm(std::string_view t) {
    Candidates out;
    Bastions bastions;
    std::string folder;
    bool bookmarks = false;
    for (std::string_view raw : text::lines(t)) {
        if (out.size() >= k_max_candidates) break;
        const std::string_view line = text::trim(raw);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            const std::string name = ascii::to_lower(line.substr(1, line.size() - 2));
            bookmarks = name == "bookmarks" || name.starts_with("bookmarks_");
            folder.clear();
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || !bookmarks) continue;
        const std::string_view key = text::trim(line.substr(0, eq));
        const std::string_view value = line.substr(eq + 1);
        if (key == "SubRep") {
            folder = folder_path(value);
        } else if (key != "ImgNum") {
            mobaxterm_session(key, value, folder, out, bastions);
        }
    }
    return out;
}

}  // namespace klv::commands::servers::inventory_import
