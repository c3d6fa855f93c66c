// The mRemoteNG connection file (confCons.xml): a tree of Node elements read tag by tag, with
// folders as group paths and SSH tunnels through other connections of the file as routes.

#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"
#include "inventory/import/xml.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

struct Protocol {
    std::string_view upper;
    std::string_view protocol;  // empty: refused
    std::uint16_t default_port;
    std::string_view refusal;
};

constexpr std::array<Protocol, 14> k_protocols = {
    Protocol{"", "rdp", 3389, ""},
    {"RDP", "rdp", 3389, ""},
    {"VNC", "vnc", 5900, ""},
    {"SSH2", "ssh", 22, ""},
    {"TELNET", "telnet", 23, ""},
    {"SSH1", "", 22, "uses SSH version 1, which current SSH clients no longer support"},
    {"RAW", "", 22, "a raw socket connection, which Kelvantrim does not support"},
    {"RLOGIN", "", 22, "uses rlogin, which Kelvantrim does not support"},
    {"HTTP", "", 22, "a web page, which Kelvantrim does not open"},
    {"HTTPS", "", 22, "a web page, which Kelvantrim does not open"},
    {"ICA", "", 22, "uses Citrix ICA, which Kelvantrim does not support"},
    {"INTAPP", "", 22, "starts an external application, which Kelvantrim does not import"},
    {"WINBOX", "", 22, "uses MikroTik Winbox, which Kelvantrim does not support"},
    {"POWERSHELL", "", 22, "uses PowerShell remoting, which Kelvantrim does not support"},
};

struct Record {
    ImportCandidate candidate;
    std::string tunnel;
    bool ssh = false;
};

Record connection(const XmlStart& node, std::string_view path) {
    const std::string name = node.attribute("Name");
    const std::string host = node.attribute("Hostname");
    Record r;
    ImportCandidate& c = r.candidate;
    c = candidate(text::is_blank(name) ? host : name, host);
    c.username = text::trim(node.attribute("Username"));
    if (const std::string descr = node.attribute("Descr"); !text::is_blank(descr))
        c.notes = fmt::format("{}\n\n", text::trim(descr));
    c.notes += fmt::format("Imported from mRemoteNG connection \"{}\".", name);
    set_folder(c, path);
    const std::string protocol_value = node.attribute("Protocol");
    const std::string upper = [&] {
        std::string u(text::trim(protocol_value));
        for (char& ch : u)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
        return u;
    }();
    r.ssh = upper == "SSH1" || upper == "SSH2";
    const Protocol* p = nullptr;
    for (const auto& k : k_protocols)
        if (k.upper == upper) p = &k;
    const std::uint16_t default_port = p != nullptr ? p->default_port : 22;
    const std::string port = std::string(text::trim(node.attribute("Port")));
    if (port.empty() || port == "0")
        c.port = default_port;
    else
        set_port(c, port);
    if (c.host.empty()) c.problem = std::string(k_no_host);
    if (p != nullptr && !p->protocol.empty()) {
        c.protocol = p->protocol;
    } else {
        c.protocol = "ssh";
        c.problem = p != nullptr
                        ? std::string(p->refusal)
                        : fmt::format("uses mRemoteNG protocol {}, which Kelvantrim does not know",
                                      protocol_value);
    }
    if (c.protocol == "rdp") {
        c.username = with_domain(node.attribute("Domain"), c.username);
        const std::string gateway = text::lower(text::trim(node.attribute("RDGatewayUsageMethod")));
        if (!gateway.empty() && gateway != "never")
            c.notes +=
                fmt::format(" It used the RD Gateway {}, which Kelvantrim does not support yet.",
                            text::trim(node.attribute("RDGatewayHostname")));
    }
    if (c.protocol == "ssh") {
        const std::string session = std::string(text::trim(node.attribute("PuttySession")));
        if (!session.empty() && session != "Default Settings")
            c.notes += fmt::format(
                " mRemoteNG opened it with the PuTTY session \"{}\", which may hold its key file.",
                session);
    }
    r.tunnel = text::trim(node.attribute("SSHTunnelConnectionName"));
    return r;
}

enum class Placement { none, placing, placed };

class Placer {
  public:
    explicit Placer(std::vector<Record>& records) : records_(records), state_(records.size()) {
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].ssh) names_.try_emplace(records[i].candidate.name, i);
        positions_.resize(records.size());
    }

    Candidates run() {
        for (std::size_t i = 0; i < records_.size(); ++i)
            place(i, 0);
        return std::move(out_);
    }

  private:
    std::uint32_t place(std::size_t i, std::size_t depth) {
        if (state_[i] == Placement::placed) return positions_[i];
        state_[i] = Placement::placing;
        ImportCandidate c = records_[i].candidate;
        const std::string& tunnel = records_[i].tunnel;
        if (!tunnel.empty() && !c.problem) {
            auto named = names_.find(tunnel);
            if (c.protocol != "ssh") {
                c.problem = fmt::format(
                    "connects through the SSH tunnel \"{}\", which Kelvantrim supports for SSH "
                    "connections only",
                    tunnel);
            } else if (named == names_.end()) {
                c.problem = fmt::format(
                    "its SSH tunnel \"{}\" is not an SSH connection in this file", tunnel);
            } else if (depth > 15 || state_[named->second] == Placement::placing) {
                c.problem = "its SSH tunnels loop or nest more than 16 deep";
            } else {
                c.route = {place(named->second, depth + 1)};
                c.notes += fmt::format(" Connects through the bastion \"{}\".", tunnel);
            }
        }
        const auto position = static_cast<std::uint32_t>(out_.size());
        out_.push_back(std::move(c));
        state_[i] = Placement::placed;
        positions_[i] = position;
        return position;
    }

    std::vector<Record>& records_;
    std::vector<Placement> state_;
    std::vector<std::uint32_t> positions_;
    std::unordered_map<std::string, std::size_t> names_;
    Candidates out_;
};

}  // namespace

ReadResult read_mremoteng(std::string_view t) {
    XmlTags tags(t);
    auto first = tags.next();
    if (!first || !*first || (*first)->end) return std::unexpected(std::string(k_xml_malformed));
    if (ascii::iequals((*first)->start.attribute("FullFileEncryption"), "true"))
        return std::unexpected(std::string(
            "this mRemoteNG file is encrypted as a whole, so its connections cannot be read. In "
            "mRemoteNG, right-click the connections, choose Export to File…, save them as "
            "mRemoteNG XML and import that file. Passwords are never imported."));
    // One entry per open element: the path length before a folder, or none for other elements.
    std::vector<std::optional<std::size_t>> open;
    std::size_t closed_off = 0;  // open elements that are not folders
    std::string path;
    std::vector<Record> records;
    while (true) {
        auto tag = tags.next();
        if (!tag) return std::unexpected(std::move(tag.error()));
        if (!*tag) break;
        if ((*tag)->end) {
            if (open.empty()) break;
            if (open.back())
                path.resize(*open.back());
            else
                --closed_off;
            open.pop_back();
            continue;
        }
        const XmlStart& start = (*tag)->start;
        if (local_name(start.name) == "Node" && closed_off == 0) {
            const std::string type = ascii::to_lower(start.attribute("Type"));
            if (type == "container") {
                if (start.self_closing) continue;
                open.push_back(path.size());
                const std::string name = start.attribute("Name");
                if (const std::string_view trimmed = text::trim(name); !trimmed.empty()) {
                    if (!path.empty()) path.push_back('/');
                    path.append(trimmed);
                }
                continue;
            }
            if ((type.empty() || type == "connection") && records.size() < k_max_candidates)
                records.push_back(connection(start, path));
        }
        if (!start.self_closing) {
            open.push_back(std::nullopt);
            ++closed_off;
        }
    }
    return Placer(records).run();
}

}  // namespace klv::commands::servers::inventory_import
