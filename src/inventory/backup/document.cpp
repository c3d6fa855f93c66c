#include "inventory/backup/document.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "inventory/host_identity/target.hpp"
#include "runbooks/reader.hpp"
#include "runbooks/versions.hpp"
#include "store/rows/rows.hpp"
#include "store/rows/servers.hpp"
#include "tunnels/forward.hpp"

namespace klv::workspace_backup {

namespace {

constexpr std::size_t kMaxRouteHops = 8;

void normalise_links(WorkspaceBackup& document) {
    if (!document.server_links) return;
    for (auto& link : *document.server_links) {
        std::sort(link.overrides.begin(), link.overrides.end());
        link.overrides.erase(std::unique(link.overrides.begin(), link.overrides.end()),
                             link.overrides.end());
    }
}

bool links_normal(const WorkspaceBackup& document) {
    for (const auto& link : *document.server_links)
        if (std::adjacent_find(link.overrides.begin(), link.overrides.end(),
                               std::greater_equal<>()) != link.overrides.end())
            return false;
    return true;
}

// Room for about what the document's text takes, so that the text of a large workspace is not
// copied (and wiped) at each doubling of its buffer.
std::size_t expected_size(const WorkspaceBackup& d) {
    std::size_t n = 4096 + 768 * d.servers.size() +
                    256 * (d.snippets.size() + d.jump_hosts.size() + d.routes.size() +
                           d.alert_rules.size() + d.tunnels.size() + d.tunnel_policies.size() +
                           d.identities.size() + d.group_defaults.size() + d.tls_checks.size());
    for (const auto& r : d.runbooks)
        n += 256 + r.content_yaml.size() + r.content_yaml.size() / 8;
    if (d.server_links) n += 128 * d.server_links->size();
    return n;
}

template <class Out>
void write_document_to(Out& out, const WorkspaceBackup& document) {
    out.reserve(out.size() + expected_size(document));
    // A copy of the whole document only when a link's overrides are not already in order.
    if (!document.server_links || links_normal(document)) {
        records::write_to(out, document);
        return;
    }
    // Overrides are a set: written sorted and once each whatever order the snapshot holds.
    WorkspaceBackup sorted = document;
    normalise_links(sorted);
    records::write_to(out, sorted);
}

}  // namespace

void DocumentBuffer::resize(std::size_t n) {
    reserve(n);
    // Only the bytes below the size are ever written, so only those are wiped on release.
    if (n > size_)
        std::fill(data_ + size_, data_ + n, '\0');
    else
        vault_crypto::wipe(data_ + n, size_ - n);
    size_ = n;
}

void DocumentBuffer::grow(std::size_t at_least) {
    const std::size_t capacity = std::max(at_least, 2 * capacity_);
    char* bigger = std::allocator<char>().allocate(capacity);
    if (size_ > 0) std::copy(data_, data_ + size_, bigger);
    release();
    data_ = bigger;
    capacity_ = capacity;
}

void DocumentBuffer::release() {
    if (data_ == nullptr) return;
    vault_crypto::wipe(data_, size_);
    std::allocator<char>().deallocate(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
}

vault_crypto::SecretString write_document(const WorkspaceBackup& document) {
    vault_crypto::SecretString out;
    write_document_to(out, document);
    return out;
}

void write_document(DocumentBuffer& out, const WorkspaceBackup& document) {
    write_document_to(out, document);
}

Result<WorkspaceBackup> read_document(vault_crypto::ByteView bytes) {
    auto read = records::read<WorkspaceBackup>(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
    // The reader's own message could quote decrypted content; the one text says enough.
    if (!read) return fail(std::string(kCorrupted));
    normalise_links(*read);
    return std::move(*read);
}

models::ServerInput server_input(const models::Server& server) {
    models::ServerInput input;
    input.id = server.id;
    input.name = server.name;
    input.host = server.host;
    input.port = server.port;
    input.ftp_port = server.ftp_port;
    input.rdp_port = server.rdp_port;
    input.vnc_port = server.vnc_port;
    input.anydesk_id = server.anydesk_id;
    input.username = server.username;
    input.protocols = server.protocols;
    input.auth_type = server.auth_type;
    input.private_key_path = server.private_key_path;
    input.tags = server.tags;
    input.group_name = server.group_name;
    input.environment = server.environment;
    input.notes = server.notes;
    input.ssh_options = server.ssh_options;
    input.console_options = server.console_options;
    input.appearance = server.appearance;
    input.monitoring_links = server.monitoring_links;
    return input;
}

identities::IdentityInput identity_input(const identities::Identity& identity) {
    identities::IdentityInput input;
    input.id = identity.id;
    input.name = identity.name;
    input.username = identity.username;
    input.auth_type = identity.auth_type;
    input.private_key_path = identity.private_key_path;
    return input;
}

std::optional<std::string> validate_backup(const WorkspaceBackup& d,
                                           std::vector<std::string>* plan_hashes) {
    if (d.version != 1 && d.version != 2)
        return fmt::format("unsupported Kelvantrim backup version {}", d.version);
    if (auto valid = d.settings.validate(); !valid) return valid.error().message();
    for (const auto& server : d.servers) {
        if (auto st = database::validate_server_input(server_input(server)); !st)
            return st.error().message();
        if (auto refused = host_identity::validate_target(server.host, server.port)) return refused;
        if (auto refused = server.ssh_options.validate())
            return fmt::format("backup server {}: {}", server.id, *refused);
        if (auto refused = server.console_options.validate())
            return fmt::format("backup server {}: {}", server.id, *refused);
    }
    if (plan_hashes) plan_hashes->clear();
    for (const auto& runbook : d.runbooks) {
        auto parsed = runbook_runner::parse(runbook.content_yaml);
        if (!parsed) return parsed.error().message();
        if (plan_hashes)
            plan_hashes->push_back(
                runbook_versions::plan_hash_of(runbook.content_yaml, std::move(*parsed)));
    }
    for (const auto& snippet : d.snippets) {
        const models::CommandSnippetInput input{snippet.id, snippet.label, snippet.command,
                                                snippet.tags};
        if (auto st = database::validate_snippet_input(input); !st) return st.error().message();
    }
    for (const auto& jump : d.jump_hosts)
        if (auto st = jump_host::validate(jump); !st) return st.error().message();
    for (const auto& route : d.routes) {
        const bool through_itself =
            std::find(route.hops.begin(), route.hops.end(), route.server_id) != route.hops.end();
        if (route.hops.empty() || route.hops.size() > kMaxRouteHops || through_itself)
            return fmt::format("backup route of server {} is invalid", route.server_id);
    }
    for (const auto& tunnel : d.tunnels)
        if (auto st = tunnel_manager::validate_tunnel(tunnel); !st)
            return fmt::format("backup tunnel {}: {}", tunnel.id, st.error().display());
    std::unordered_set<std::string> identity_ids;
    for (const auto& identity : d.identities) {
        if (auto refused = identities::validate(identity_input(identity)))
            return fmt::format("backup identity {} {}: {}", identity.id, refused->first,
                               refused->second);
        identity_ids.insert(identity.id);
    }
    for (const auto& defaults : d.group_defaults) {
        auto copy = defaults;
        const auto normal = std::move(copy).normalized();
        if (auto refused = group_defaults::validate(normal))
            return fmt::format("backup defaults of group {} {}: {}", defaults.group_name,
                               refused->first, refused->second);
        if (normal.identity_id && !identity_ids.contains(*normal.identity_id))
            return fmt::format("backup defaults of group {} use a missing identity",
                               defaults.group_name);
    }
    if (d.server_links)
        for (const auto& link : *d.server_links)
            if (link.identity_id && !identity_ids.contains(*link.identity_id))
                return fmt::format("backup server {} uses a missing identity", link.server_id);
    return std::nullopt;
}

}  // namespace klv::workspace_backup
