#include "inventory/import/klvservers.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "inventory/import/candidate.hpp"
#include "inventory/import/text.hpp"
#include "inventory/route.hpp"
#include "store/redaction/redaction.hpp"
#include "store/rows/servers.hpp"
#include "team/store/team_store.hpp"

namespace klv::commands::servers {

bool is_servers_file(std::string_view path) {
    if (path.starts_with('-')) return false;
    const std::string extension = std::filesystem::path(path).extension().string();
    constexpr std::string_view kExtension = ".klvservers";
    return ascii::iequals(extension, kExtension);
}

}  // namespace klv::commands::servers

namespace klv::commands::servers::inventory_import::klvservers {

namespace {

constexpr std::array k_protocols = {Protocol::ssh, Protocol::sftp, Protocol::rdp, Protocol::vnc,
                                    Protocol::telnet};

constexpr std::uint16_t k_default_rdp_port = 3389;
constexpr std::uint16_t k_default_vnc_port = 5900;
constexpr std::uint16_t k_default_telnet_port = 23;

bool lists(const std::vector<Protocol>& protocols, Protocol p) {
    return std::find(protocols.begin(), protocols.end(), p) != protocols.end();
}

std::vector<Protocol> canonical(const std::vector<Protocol>& listed) {
    std::vector<Protocol> out;
    for (Protocol p : k_protocols)
        if (lists(listed, p)) out.push_back(p);
    return out;
}

std::string redacted(std::string_view text) {
    return redaction::redact_now(text);
}

bool regular_file_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string_view protocol_name(Protocol p) {
    return records::Enum<Protocol>::values[static_cast<std::size_t>(p)].second;
}

bool is_file_name(std::string_view text) {
    if (text.empty() || text.size() > 255) return false;
    if (text == "." || text == "..") return false;
    if (text.find_first_of("/\\:") != std::string_view::npos) return false;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 1;
        const char32_t c = utf8::decode_at(text, i, length);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
        i += length;
    }
    return true;
}

// ---- writing -------------------------------------------------------------------------------

SharedServer shared_server(const models::Server& server,
                           const std::vector<models::RouteHop>& hops) {
    std::vector<Protocol> carried;
    for (Protocol p : k_protocols) {
        const std::string_view name = protocol_name(p);
        if (std::find(server.protocols.begin(), server.protocols.end(), name) !=
            server.protocols.end())
            carried.push_back(p);
    }
    SharedServer out;
    out.name = redacted(server.name);
    out.host = redacted(server.host);
    out.protocols = carried;
    out.port = server.port;
    if (lists(carried, Protocol::rdp)) out.rdp_port = server.rdp_port;
    if (lists(carried, Protocol::vnc)) out.vnc_port = server.vnc_port;
    if (lists(carried, Protocol::telnet)) out.telnet_port = server.console_options.telnet_port;
    out.username = redacted(server.username);
    if (server.private_key_path) {
        const std::string& path = *server.private_key_path;
        const std::size_t cut = path.find_last_of("/\\");
        const std::string_view last = cut == std::string::npos
                                          ? std::string_view(path)
                                          : std::string_view(path).substr(cut + 1);
        if (is_file_name(last)) out.key_file = redacted(last);
    }
    if (server.group_name) out.group = redacted(*server.group_name);
    for (const auto& tag : server.tags)
        out.tags.push_back(redacted(tag));
    out.environment = redacted(server.environment);
    for (const auto& hop : hops)
        out.route.push_back(redacted(hop.server.name));
    const models::SshOptions& options = server.ssh_options;
    out.ssh_options.keepalive_secs = options.keepalive_secs;
    out.ssh_options.compression = options.compression;
    out.ssh_options.legacy_algorithms = options.legacy_algorithms;
    for (const auto& var : options.env_vars)
        out.ssh_options.env_vars.push_back({redacted(var.name), redacted(var.value)});
    return out;
}

Export::Export(database::Connection& c, const std::vector<std::string>& requested)
    : c_(c), requested_(requested.begin(), requested.end()) {}

Status Export::load_kinds() {
    auto collect = [&](std::string_view sql, std::set<std::string, std::less<>>& into) -> Status {
        auto st = c_.prepare(sql);
        if (!st) return std::unexpected(st.error());
        while (true) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) return {};
            into.insert(st->column_text(0));
        }
    };
    if (auto st = collect("SELECT id FROM servers WHERE org_grant_id IS NOT NULL", granted_); !st)
        return st;
    if (auto st = collect("SELECT server_id FROM server_route_hops UNION SELECT server_id FROM "
                          "jump_hosts",
                          routed_);
        !st)
        return st;
    kinds_loaded_ = true;
    return {};
}

Result<const models::Server*> Export::row(const std::string& id) {
    auto found = rows_.find(id);
    if (found == rows_.end()) {
        auto read = database::read_server_row(c_, id);
        if (!read) return std::unexpected(read.error());
        found = rows_.emplace(id, std::move(*read)).first;
    }
    return found->second ? &*found->second : nullptr;
}

Result<std::vector<models::RouteHop>> Export::stored_route(const std::string& id) {
    auto ids = route::hop_ids(c_, id);
    if (!ids) return std::unexpected(ids.error());
    // Without saved hops the route may still be a legacy jump host: route::stored knows it.
    if (ids->empty()) return route::stored(c_, id);
    std::vector<models::RouteHop> hops;
    for (const auto& hop : *ids) {
        auto profile = row(hop);
        if (!profile) return std::unexpected(profile.error());
        if (*profile == nullptr)
            return fail(fmt::format("bastion server {} no longer exists", hop));
        hops.push_back(models::RouteHop::saved(**profile));
    }
    return hops;
}

Status Export::add(const std::string& id) {
    if (!visited_.insert(id).second) return {};
    if (!kinds_loaded_)
        if (auto st = load_kinds(); !st) return st;
    if (granted_.contains(id)) {
        auto managed_by = team_store::managed_by(c_, id);
        if (!managed_by) return std::unexpected(managed_by.error());
        if (*managed_by) {
            ++managed;
            return {};
        }
    }
    // database::load_profile, with the row shared with the routes that use it as a bastion.
    auto profile = row(id);
    if (!profile) return std::unexpected(profile.error());
    if (*profile == nullptr) return fail(fmt::format("server {} no longer exists", id));
    const models::Server& server = **profile;
    if (auto checked = database::checked_profile(server); !checked) return checked;
    auto hops = routed_.contains(id) ? stored_route(id)
                                     : Result<std::vector<models::RouteHop>>(std::in_place);
    if (!hops || !route::validate_route(server, *hops)) {
        ++unsupported;
        return {};
    }
    SharedServer shared = shared_server(server, *hops);
    if (shared.protocols.empty()) {
        ++unsupported;
        return {};
    }
    if (std::any_of(hops->begin(), hops->end(), [](const auto& hop) { return hop.legacy; })) {
        ++unsupported;
        return {};
    }
    for (const auto& hop : *hops)
        if (auto added = add(hop.server.id); !added) return added;
    for (const auto& hop : *hops) {
        if (!written_.contains(hop.server.id)) {
            ++unsupported;
            return {};
        }
    }
    written_.insert(id);
    servers_.push_back(std::move(shared));
    if (requested_.contains(id))
        ++exported;
    else
        ++bastions;
    return {};
}

std::string write_file(const std::vector<SharedServer>& servers) {
    SharedFile file;
    file.format = std::string(k_format_id);
    file.version = k_version;
    file.servers = servers;
    // The record layer fixes the members, their order and the text of every value; the layout
    // is only re-indented from it.
    return nlohmann::ordered_json::parse(records::write(file)).dump(2);
}

// ---- reading -------------------------------------------------------------------------------

Result<SharedFile> parse(std::string_view text) {
    return records::read<SharedFile>(text);
}

ImportCandidate entry(const SharedServer& server, std::size_t /*position*/,
                      const std::vector<ImportCandidate>& built, const NameTable& names,
                      const std::optional<std::filesystem::path>& ssh_folder) {
    std::string protocol = "telnet";
    std::uint16_t port = server.telnet_port.value_or(k_default_telnet_port);
    if (lists(server.protocols, Protocol::ssh) || lists(server.protocols, Protocol::sftp)) {
        protocol = "ssh";
        port = server.port;
    } else if (lists(server.protocols, Protocol::rdp)) {
        protocol = "rdp";
        port = server.rdp_port.value_or(k_default_rdp_port);
    } else if (lists(server.protocols, Protocol::vnc)) {
        protocol = "vnc";
        port = server.vnc_port.value_or(k_default_vnc_port);
    }
    ImportCandidate c = candidate(server.name, server.host);
    c.protocol = protocol;
    c.port = port;
    c.username = text::trim(server.username);
    c.tags = server.tags;
    if (server.environment) {
        const std::string_view env = text::trim(*server.environment);
        if (!env.empty()) c.environment = std::string(env);
    }
    set_folder(c, server.group.value_or(std::string()));
    if (server.key_file) {
        const bool found = ssh_folder && regular_file_at(*ssh_folder / *server.key_file);
        if (found)
            c.private_key_path = (*ssh_folder / *server.key_file).string();
        else
            c.notes = fmt::format(
                "Imported from a Kelvantrim servers file. It used the key file {}, which is not in "
                "~/.ssh on this computer: choose its key in the server's settings.",
                *server.key_file);
    }

    SharedProfile profile;
    const std::vector<Protocol> listed = canonical(server.protocols);
    for (Protocol p : listed)
        profile.protocols.emplace_back(protocol_name(p));
    profile.port = server.port;
    if (lists(listed, Protocol::rdp)) profile.rdp_port = server.rdp_port;
    if (lists(listed, Protocol::vnc)) profile.vnc_port = server.vnc_port;
    if (lists(listed, Protocol::telnet)) {
        models::ConsoleOptions console;
        console.telnet_port = server.telnet_port;
        profile.console_options = console;
    }
    profile.ssh_options.keepalive_secs = server.ssh_options.keepalive_secs;
    profile.ssh_options.compression = server.ssh_options.compression;
    profile.ssh_options.legacy_algorithms = server.ssh_options.legacy_algorithms;
    for (const auto& var : server.ssh_options.env_vars)
        profile.ssh_options.env_vars.push_back({var.name, var.value});
    c.profile = std::move(profile);

    std::optional<std::string> route_problem;
    for (const auto& raw : server.route) {
        const std::string name(text::trim(raw));
        auto seen = names.find(name);
        if (seen == names.end()) {
            route_problem =
                fmt::format("its bastion \"{}\" is not listed before it in this file", name);
            break;
        }
        if (seen->second.count >= 2) {
            route_problem =
                fmt::format("more than one server before it in this file is called \"{}\"", name);
            break;
        }
        const ImportCandidate& bastion = built[seen->second.first];
        const bool ssh = bastion.profile && std::find(bastion.profile->protocols.begin(),
                                                      bastion.profile->protocols.end(),
                                                      "ssh") != bastion.profile->protocols.end();
        if (!ssh) {
            route_problem = fmt::format("its bastion \"{}\" is not an SSH server", name);
            break;
        }
        c.route.push_back(seen->second.first);
    }
    // A problem the candidate already has (its folder, say) is the one the user sees first.
    if (route_problem && !c.problem) c.problem = std::move(route_problem);
    return c;
}

std::expected<ImportPreview, std::string> read(
    std::string_view bytes, const std::optional<std::filesystem::path>& ssh_folder) {
    auto message = [](std::string text) { return std::unexpected(std::move(text)); };
    if (bytes.size() > k_max_input_bytes) return message("the file is larger than the 4 MiB limit");
    auto decoded = decode(bytes);
    if (!decoded) return message(std::move(decoded.error()));
    auto file = parse(*decoded);
    if (!file)
        return message(fmt::format("the file is not a valid Kelvantrim servers file: {}",
                                   file.error().message()));
    if (file->format != k_format_id) return message("the file is not a Kelvantrim servers file");
    if (file->version != k_version)
        return message(fmt::format(
            "the file is in version {} of the format, which this version of Kelvantrim cannot "
            "read; update Kelvantrim",
            file->version));
    if (file->servers.size() > k_max_servers)
        return message("the file lists more than 2000 servers");

    std::vector<ImportCandidate> candidates;
    candidates.reserve(file->servers.size());
    NameTable names;
    for (std::size_t i = 0; i < file->servers.size(); ++i) {
        const SharedServer& server = file->servers[i];
        const std::size_t n = i + 1;
        if (server.protocols.empty())
            return message(fmt::format("server {}: it lists no protocol", n));
        if (server.route.size() > k_max_route)
            return message(fmt::format("server {}: its route has more than 8 bastions", n));
        if (server.key_file && !is_file_name(*server.key_file))
            return message(fmt::format("server {}: its key file \"{}\" is not a file name", n,
                                       *server.key_file));
        ImportCandidate c = entry(server, i, candidates, names, ssh_folder);
        auto [seen, fresh] = names.try_emplace(c.name, NameSeen{static_cast<std::uint32_t>(i), 0});
        ++seen->second.count;
        candidates.push_back(std::move(c));
    }
    return finish(InventoryFormat::klvservers, std::move(candidates));
}

}  // namespace klv::commands::servers::inventory_import::klvservers
