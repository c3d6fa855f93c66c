// The XML document inside a Royal TS .rtsz file: every object is a child of the document element,
// and folder paths are rebuilt from the ID and ParentID references.

#include <unordered_map>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/readers.hpp"
#include "inventory/import/text.hpp"
#include "inventory/import/xml.hpp"

namespace klv::commands::servers::inventory_import {

namespace {

enum class Kind { document, folder, trash, terminal, remote_desktop, vnc, other_connection, none };

Kind kind_of(std::string_view local) {
    const std::string l = ascii::to_lower(local);
    if (l == "royaldocument") return Kind::document;
    if (l == "royalfolder") return Kind::folder;
    if (l == "royaltrash") return Kind::trash;
    if (l == "royalsshconnection") return Kind::terminal;
    if (l == "royalrdsconnection" || l == "royalterminalservicesconnection")
        return Kind::remote_desktop;
    if (l == "royalvncconnection") return Kind::vnc;
    if (l.size() >= 10 && l.starts_with("royal") && l.ends_with("connection"))
        return Kind::other_connection;
    return Kind::none;
}

constexpr std::size_t k_max_folder_steps = 256;

// The documents, folders and trash of a file, by lower-cased ID, with what a folder walk reads.
class FolderTree {
  public:
    explicit FolderTree(const XmlElement& document) {
        for (const XmlElement& child : document.children) {
            const Kind k = kind_of(local_name(child.name));
            if (k != Kind::document && k != Kind::folder && k != Kind::trash) continue;
            Folder f{.kind = k,
                     .name = child.text_at({"Name"}),
                     .parent = ascii::to_lower(child.text_at({"ParentID"}))};
            folders_.insert_or_assign(ascii::to_lower(child.text_at({"ID"})), std::move(f));
        }
    }

    // Whether the walk from `id` reaches the trash within its 256 steps. Each folder's answer is
    // worked out once, so that many connections deep in a chain cost no more than the chain.
    bool in_trash(const std::string& id) {
        if (folders_.empty()) return false;
        return steps_to_trash(id) <= k_max_folder_steps;
    }

    // The names met on the walk from `id`, joined from the top down; empty names left out.
    std::string path(std::string id) const {
        std::vector<std::string_view> names;
        for (std::size_t step = 0; step < k_max_folder_steps && !folders_.empty(); ++step) {
            auto it = folders_.find(id);
            if (it == folders_.end() || it->second.kind == Kind::trash) break;
            names.push_back(it->second.name);
            if (it->second.kind == Kind::document) break;
            id = it->second.parent;
        }
        std::string out;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (it->empty()) continue;
            if (!out.empty()) out.push_back('/');
            out.append(*it);
        }
        return out;
    }

  private:
    struct Folder {
        Kind kind;
        std::string name;
        std::string parent;  // lower-cased
    };
    static constexpr std::size_t k_never = k_max_folder_steps + 1;

    // The step at which the walk from `start` meets the trash, or k_never.
    std::size_t steps_to_trash(const std::string& start) {
        std::vector<const std::string*> chain;
        std::unordered_map<std::string_view, std::size_t> on_chain;
        const std::string* id = &start;
        std::size_t tail;  // the answer for the id after the chain
        while (true) {
            if (auto known = memo_.find(*id); known != memo_.end()) {
                tail = known->second;
                break;
            }
            auto it = folders_.find(*id);
            if (it == folders_.end() || it->second.kind == Kind::document) {
                tail = k_never;
                chain.push_back(id);
                break;
            }
            if (it->second.kind == Kind::trash) {
                tail = 0;
                chain.push_back(id);
                break;
            }
            if (chain.size() > k_max_folder_steps) return k_never;  // longer than any walk
            if (on_chain.contains(*id)) {
                tail = k_never;  // a loop: no id on it reaches the trash
                break;
            }
            on_chain.emplace(*id, chain.size());
            chain.push_back(id);
            id = &it->second.parent;
        }
        // Back along the chain: each id is one step further from the end.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            tail = tail >= k_never ? k_never : tail + 1;
            memo_.insert_or_assign(**it, tail);
        }
        return tail;
    }

    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<std::string, std::size_t> memo_;
};

}  // namespace

ReadResult read_royalts(std::string_view t) {
    auto document = xml_document(t);
    if (!document) return std::unexpected(std::move(document.error()));
    FolderTree folders(*document);
    Candidates out;
    for (const XmlElement& e : document->children) {
        if (out.size() >= k_max_candidates) break;
        const std::string_view local = local_name(e.name);
        const Kind kind = kind_of(local);
        if (kind == Kind::none || kind == Kind::document || kind == Kind::folder ||
            kind == Kind::trash)
            continue;
        if (ascii::iequals(e.text_at({"IsConnectionTemplate"}), "true")) continue;
        const std::string parent = ascii::to_lower(e.text_at({"ParentID"}));
        if (folders.in_trash(parent)) continue;
        const std::string path = folders.path(parent);
        const std::string name = e.text_at({"Name"});
        const std::string uri = e.text_at({"URI"});
        ImportCandidate c = candidate(name.empty() ? uri : name, uri);
        set_folder(c, path);
        if (kind == Kind::other_connection) {
            c.problem = fmt::format("a Royal TS {} connection, which Kelvantrim does not import",
                                    local.substr(5, local.size() - 15));
            out.push_back(std::move(c));
            continue;
        }
        if (const std::string description = e.text_at({"Description"}); !description.empty())
            c.notes = fmt::format("{}\n\n", description);
        c.notes += fmt::format("Imported from Royal TS connection \"{}\".", c.name);
        c.username = e.text_at({"CredentialUsername"});
        std::string port_text;
        std::uint16_t default_port = 22;
        if (kind == Kind::terminal) {
            const std::string type = e.text_at({"ConnectionType"});
            const std::size_t semi = type.find(';');
            const std::string_view identifier = semi == std::string::npos
                                                    ? std::string_view(type)
                                                    : std::string_view(type).substr(0, semi);
            const std::string_view display = semi == std::string::npos
                                                 ? std::string_view(type)
                                                 : std::string_view(type).substr(semi + 1);
            const std::string id_lower = ascii::to_lower(text::trim(identifier));
            if (id_lower.empty() || id_lower == "ssh") {
                port_text = e.text_at({"Port"});
            } else if (id_lower == "telnet") {
                c.protocol = "telnet";
                default_port = 23;
                port_text = e.text_at({"Port"});
            } else {
                c.problem = fmt::format(
                    "a Royal TS {} terminal connection, which Kelvantrim does not import",
                    text::trim(display));
            }
        } else if (kind == Kind::remote_desktop) {
            c.protocol = "rdp";
            default_port = 3389;
            port_text = e.text_at({"RDPPort"});
        } else {
            c.protocol = "vnc";
            default_port = 5900;
            port_text = e.text_at({"Port"});
        }
        c.port = default_port;
        if (!port_text.empty()) set_port(c, port_text);
        if (c.protocol == "ssh") {
            std::string key = e.text_at({"PrivateKeyPath"});
            if (key.empty() && e.text_at({"CredentialKeyMode"}) != "1")
                key = e.text_at({"CredentialKeyFile"});
            putty_key(c, key);
        }
        if (const std::string mode = e.text_at({"CredentialMode"}); mode == "3" || mode == "4") {
            const std::string credential = e.text_at({"CredentialName"});
            c.notes +=
                credential.empty()
                    ? std::string(" It used the Royal TS credential, which is not imported.")
                    : fmt::format(" It used the Royal TS credential \"{}\", which is not imported.",
                                  credential);
        }
        if (c.protocol == "rdp") {
            const std::string method = e.text_at({"GatewayUsageMethod"});
            const std::string gateway = e.text_at({"GatewayHostName"});
            if ((method == "1" || method == "2") && !gateway.empty())
                c.notes += fmt::format(
                    " It used the RD Gateway {}, which Kelvantrim does not support yet.", gateway);
        }
        if (const std::string secure = e.text_at({"SecureGatewayUsageMode"});
            secure == "1" || secure == "2")
            c.notes += " It connected through a Royal TS Secure Gateway, which is not imported.";
        if (c.host.empty()) c.problem = std::string(k_no_host);
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace klv::commands::servers::inventory_import
