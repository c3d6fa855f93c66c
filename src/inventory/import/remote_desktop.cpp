// The XML exports of two remote-desktop managers: RDCMan (.rdg: groups and servers with inherited
// logon, connection and gateway settings) and Remote Desktop Manager (.rdm: a flat list of
// Connection entries with a type and a group path).

#include <array>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"
#include "inventory/import/xml.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

constexpr std::string_view k_gateway_note =
    " It used the RD Gateway {}, which Kelvantrim does not support yet.";

struct RdcmanSettings {
    const XmlElement* logon = nullptr;
    const XmlElement* connection = nullptr;
    const XmlElement* gateway = nullptr;

    // The settings inside an element with these children.
    RdcmanSettings under(const XmlElement& e) const {
        const XmlElement* properties = e.child("properties");
        auto pick = [&](const XmlElement* inherited, std::string_view name) {
            const XmlElement* own = e.child(name);
            if (own == nullptr && properties != nullptr) own = properties->child(name);
            if (own != nullptr && own->attribute("inherit") == "None") return own;
            return inherited;
        };
        return RdcmanSettings{.logon = pick(logon, "logonCredentials"),
                              .connection = pick(connection, "connectionSettings"),
                              .gateway = pick(gateway, "gatewaySettings")};
    }
};

// The text at properties/<name>, or at <name> when that is empty.
std::string property(const XmlElement& e, std::string_view name) {
    std::string v = e.text_at({"properties", name});
    if (v.empty()) v = e.text_at({name});
    return v;
}

ImportCandidate rdcman_server(const XmlElement& server, const RdcmanSettings& settings,
                              std::string_view path) {
    const std::string host = property(server, "name");
    const std::string display = property(server, "displayName");
    ImportCandidate c = candidate(display.empty() ? host : display, host);
    c.protocol = "rdp";
    c.port = 3389;
    if (const std::string comment = property(server, "comment"); !comment.empty())
        c.notes = fmt::format("{}\n\n", comment);
    c.notes += fmt::format("Imported from RDCMan server \"{}\".", c.name);
    set_folder(c, path);
    if (settings.logon != nullptr) {
        c.username =
            with_domain(settings.logon->text_at({"domain"}), settings.logon->text_at({"userName"}));
        const std::string profile = settings.logon->text_at({"profileName"});
        if (!profile.empty() && !ascii::iequals(profile, "Custom"))
            c.notes += fmt::format(
                " Its logon credentials came from the RDCMan credential profile \"{}\", which is "
                "not imported.",
                profile);
    }
    if (settings.connection != nullptr)
        if (const std::string port = settings.connection->text_at({"port"}); !port.empty())
            set_port(c, port);
    if (settings.gateway != nullptr &&
        ascii::iequals(settings.gateway->text_at({"enabled"}), "true"))
        c.notes += fmt::format(fmt::runtime(k_gateway_note),
                               text::trim(settings.gateway->text_at({"hostName"})));
    if (c.host.empty()) c.problem = std::string(k_no_host);
    return c;
}

void rdcman_group(const XmlElement& group, const RdcmanSettings& inherited, std::string& path,
                  Candidates& out) {
    const RdcmanSettings settings = inherited.under(group);
    const std::size_t before = path.size();
    if (const std::string name = group.text_at({"properties", "name"}); !name.empty()) {
        if (!path.empty()) path.push_back('/');
        path.append(name);
    }
    for (const XmlElement& child : group.children) {
        if (out.size() >= k_max_candidates) break;
        const std::string_view local = local_name(child.name);
        if (local == "server")
            out.push_back(rdcman_server(child, settings.under(child), path));
        else if (local == "group")
            rdcman_group(child, settings, path, out);
    }
    path.resize(before);
}

std::string_view host_part(std::string_view host, std::string& port) {
    const std::size_t colon = host.find(':');
    if (colon == std::string_view::npos || host.find(':', colon + 1) != std::string_view::npos)
        return host;
    const std::string_view digits = host.substr(colon + 1);
    if (digits.empty()) return host;
    for (char c : digits)
        if (c < '0' || c > '9') return host;
    port = digits;
    return host.substr(0, colon);
}

std::optional<ImportCandidate> rdm_entry(const XmlElement& e) {
    const std::string type_text = e.text_at({"ConnectionType"});
    const std::string type = ascii::to_lower(type_text);
    const std::string name = e.text_at({"Name"});
    const std::string folder = text::replace_all(e.text_at({"Group"}), "\\", "/");
    std::string host;
    std::string port;
    std::string_view protocol;
    std::uint16_t default_port = 22;
    if (type == "sshshell") {
        host = e.text_at({"Terminal", "Host"});
        if (host.empty()) host = e.text_at({"Url"});
        port = e.text_at({"Terminal", "HostPort"});
        protocol = "ssh";
    } else if (type == "rdpconfigured") {
        host = e.text_at({"Url"});
        protocol = "rdp";
        default_port = 3389;
    } else if (type == "vnc") {
        host = e.text_at({"VNC", "Host"});
        if (host.empty()) host = e.text_at({"Url"});
        protocol = "vnc";
        default_port = 5900;
    } else if (type == "group") {
        return std::nullopt;
    } else {
        ImportCandidate c = candidate(name.empty() ? type_text : name, "");
        set_folder(c, folder);
        if (type.empty())
            c.problem = "names no entry type";
        else if (type == "credential")
            c.problem = "a credential entry: credentials are never imported";
        else if (type == "ftp" || type == "ftpnative")
            c.problem =
                "an FTP entry: FTP profiles need their password, which is never imported; add this "
                "server by hand";
        else if (type == "sftp" || type == "telnet" || type == "scp")
            c.problem = fmt::format(
                "Kelvantrim does not import Remote Desktop Manager {} entries yet; add this server "
                "by hand",
                type_text);
        else
            c.problem = fmt::format(
                "a Remote Desktop Manager {} entry, which Kelvantrim does not import", type_text);
        return c;
    }
    std::string port_in_host;
    const std::string whole = host;
    host = host_part(whole, port_in_host);
    if (port.empty()) port = port_in_host;
    ImportCandidate c = candidate(name.empty() ? host : name, host);
    c.protocol = protocol;
    c.port = default_port;
    c.notes = fmt::format("Imported from Remote Desktop Manager entry \"{}\".", c.name);
    set_folder(c, folder);
    if (!port.empty()) set_port(c, port);
    if (protocol == "rdp") {
        c.username = e.text_at({"RDP", "UserName"});
        if (const std::string gateway = e.text_at({"RDP", "GatewayHostname"}); !gateway.empty())
            c.notes += fmt::format(fmt::runtime(k_gateway_note), text::trim(gateway));
    }
    if (c.host.empty()) c.problem = std::string(k_no_host);
    return c;
}

}  // namespace

ReadResult read_rdcman(std::string_view t) {
    auto document = xml_document(t);
    if (!document) return std::unexpected(std::move(document.error()));
    Candidates out;
    if (const XmlElement* file = document->child("file")) {
        std::string path;
        rdcman_group(*file, RdcmanSettings{}, path, out);
    }
    return out;
}

ReadResult read_rdm(std::string_view t) {
    auto document = xml_document(t);
    if (!document) return std::unexpected(std::move(document.error()));
    const XmlElement* list = &*document;
    if (local_name(document->name) == "RDMExport") {
        list = document->child("Connections");
        if (list == nullptr) return Candidates{};
    }
    Candidates out;
    for (const XmlElement& child : list->children) {
        if (out.size() >= k_max_candidates) break;
        if (local_name(child.name) != "Connection") continue;
        if (auto c = rdm_entry(child)) out.push_back(std::move(*c));
    }
    return out;
}

}  // namespace klv::commands::servers::inventory_import
