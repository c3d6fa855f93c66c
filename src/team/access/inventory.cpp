#include "team/access/inventory.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/startup_report/startup_report.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/host_identity/store.hpp"
#include "models/record.hpp"
#include "store/linked_rows/linked_rows.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/team_store.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/items.hpp"

namespace klv::team_inventory::detail {
// An org_server item's envelope with its data read as the record, in one pass over the text. The
// general decoder keeps the data as a parsed value first and reads the record from that, which
// made the decoding most of what an edit of a linked profile adds per entry.
struct OrgServerEnvelope {
    std::string type;
    std::uint8_t v = 0;
    std::optional<team_items::OrgServerData> data;
    bool deleted = false;
};
}  // namespace klv::team_inventory::detail

// The same closed envelope as the general decoder's (every key once, no positional form).
template <>
struct klv::records::Schema<klv::team_inventory::detail::OrgServerEnvelope> {
    using R = klv::team_inventory::detail::OrgServerEnvelope;
    static constexpr std::string_view name = "WireIn";
    static constexpr bool deny_unknown = true;
    static constexpr bool allow_array = false;
    static constexpr auto fields =
        std::tuple{field("type", &R::type, kRequired), field("v", &R::v, kRequired),
                   field("data", &R::data), field("deleted", &R::deleted)};
};

namespace klv::team_inventory {

namespace {
using team_items::OrgServerData;
using team_items::TeamItem;
using team_items::TeamItemKind;

// The live entry's data as TeamItem::from_json would give it. Only a body this reading takes
// whole and finds live is answered here; any other (a tombstone, another kind or version, a body
// it refuses) goes to the general decoder, so that what that decoder refuses stays refused.
std::optional<OrgServerData> live_entry_data(const std::string& body) {
    auto envelope = records::read<detail::OrgServerEnvelope>(std::string_view(body));
    if (envelope && envelope->v == 1 && !envelope->deleted && envelope->data &&
        envelope->type == team_items::type_name(TeamItemKind::OrgServer))
        return std::move(*envelope->data);
    auto item = TeamItem::from_json(body);
    if (!item || item->is_tombstone() || item->kind != TeamItemKind::OrgServer) return std::nullopt;
    if (const auto* d = item->get<OrgServerData>()) return *d;
    return std::nullopt;
}
}  // namespace

Result<std::optional<OrgServerData>> live_server(sqlite::Connection& c, std::string_view vault_id,
                                                 std::string_view server_ref) {
    // The one row by its key: decoding every entry of the vault made each save of a linked
    // profile, and each server of a bulk edit, cost as much as a read of the whole inventory.
    auto row = team_store::item(c, vault_id, server_ref);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->deleted ||
        (*row)->kind != team_items::type_name(TeamItemKind::OrgServer) || !(*row)->body)
        return std::nullopt;
    return live_entry_data(*(*row)->body);
}

Result<bool> removed_from_inventory(sqlite::Connection& c, std::string_view vault_id,
                                    std::string_view server_ref) {
    auto row = team_store::item(c, vault_id, server_ref);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    if ((*row)->deleted) return true;
    if (!(*row)->body) return false;
    auto item = TeamItem::from_json(*(*row)->body);
    return item && item->is_tombstone();
}

models::SshOptions shareable_ssh_options(const models::SshOptions& options) {
    models::SshOptions out = options;
    out.certificate_path.reset();
    out.identity_agent.reset();
    out.pkcs11_provider.reset();
    out.proxy.reset();
    out.vpn_profile.reset();
    out.external_password.reset();
    out.forward_x11.reset();
    out.forward_agent = false;
    out.mosh = false;
    return out;
}

namespace {

// The grant items an administrator sealed into the inventory vault, by grant and server; the first
// of each pair in the vault's order. Read once per reconciliation: decoding them again for every
// member's grant made the step, which holds the database lock, grow with the square of the grants.
using SealedGrants =
    std::map<std::pair<std::string, std::string>, team_items::AccessGrantData, std::less<>>;

Result<SealedGrants> sealed_grants(sqlite::Connection& c, std::string_view inventory_id) {
    auto items = team_sync::live_items(c, inventory_id, TeamItemKind::AccessGrant);
    if (!items) return std::unexpected(std::move(items.error()));
    SealedGrants out;
    for (const auto& [id, item] : *items)
        if (const auto* d = item.get<team_items::AccessGrantData>())
            out.try_emplace(std::pair(d->grant_id, d->server_ref), *d);
    return out;
}

// The administrator's record of a member's grant item, when the service holds that grant for the
// vault's member on the same server and the sealed record asks for what the service's copy does.
// The member writes into their own access vault too: an item they wrote alone must never bring
// them a copy of an inventory server they were not given.
std::optional<team_items::AccessGrantData> vouched_grant(
    const SealedGrants& sealed_items, const team_store::TeamVault& vault,
    const team_items::AccessGrantData& item, std::span<const server_access::GrantView> held) {
    const auto g = std::find_if(held.begin(), held.end(), [&](const server_access::GrantView& h) {
        return h.id == item.grant_id;
    });
    if (g == held.end() || !vault.subject_user_id || g->user_id != *vault.subject_user_id ||
        g->server_ref != item.server_ref)
        return std::nullopt;
    const auto sealed = sealed_items.find(std::pair(g->id, g->server_ref));
    if (sealed == sealed_items.end()) return std::nullopt;
    if (g->account_mode != sealed->second.account_mode ||
        (g->status != "revoking" && g->linux_level != sealed->second.linux_level))
        return std::nullopt;
    return sealed->second;
}

}  // namespace

Result<std::uint64_t> reconcile_access_copies(sqlite::Connection& c, std::string_view org_id,
                                              std::span<const server_access::GrantView> held) {
    auto inventory = team_store::vault_for(c, org_id, "inventory", std::nullopt);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    if (!*inventory) return 0;
    const std::string inventory_id = (*inventory)->vault_id;
    auto vaults = team_store::vaults(c);
    if (!vaults) return std::unexpected(std::move(vaults.error()));
    auto sealed = sealed_grants(c, inventory_id);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    std::uint64_t written = 0;
    for (const auto& v : *vaults) {
        if (v.org_id != org_id || v.purpose != "access" || v.role != "writer") continue;
        auto keys = team_sync::live_items(c, v.vault_id, TeamItemKind::MemberKey);
        if (!keys) return std::unexpected(std::move(keys.error()));
        std::optional<std::string> key_ref;
        if (!keys->empty()) key_ref = keys->front().first;
        auto grants = team_sync::live_items(c, v.vault_id, TeamItemKind::AccessGrant);
        if (!grants) return std::unexpected(std::move(grants.error()));
        std::set<std::string> seen;
        for (const auto& [id, item] : *grants) {
            const auto* named = item.get<team_items::AccessGrantData>();
            if (!named) continue;
            const auto vouched = vouched_grant(*sealed, v, *named, held);
            // An item nobody vouches for may still see its copy go with the inventory entry,
            // never one written or refreshed; the work pass skips the grant as it reports.
            const auto* g = vouched ? &*vouched : named;
            if (!seen.insert(g->server_ref).second) continue;
            auto current = live_server(c, v.vault_id, g->server_ref);
            if (!current) return std::unexpected(std::move(current.error()));
            auto entry = live_server(c, inventory_id, g->server_ref);
            if (!entry) return std::unexpected(std::move(entry.error()));
            if (*entry && !vouched) {
                seen.erase(g->server_ref);
                continue;
            }
            if (*entry) {
                OrgServerData desired = **entry;
                desired.username = g->linux_username;
                desired.group_name.reset();
                desired.member_key = key_ref;
                if (*current && **current == desired) continue;
                if (auto done = team_sync::write_item(c, v.vault_id, g->server_ref,
                                                      TeamItem::live(std::move(desired)));
                    !done)
                    return std::unexpected(std::move(done.error()));
                ++written;
            } else if (*current) {
                auto removed = removed_from_inventory(c, inventory_id, g->server_ref);
                if (!removed) return std::unexpected(std::move(removed.error()));
                if (!*removed) continue;
                if (auto done = team_sync::write_item(c, v.vault_id, g->server_ref,
                                                      TeamItem::tombstone(TeamItemKind::OrgServer));
                    !done)
                    return std::unexpected(std::move(done.error()));
                ++written;
            }
        }
    }
    return written;
}

OrgServerData org_server_from(const models::Server& server, std::vector<std::string> host_keys) {
    OrgServerData out;
    out.name = server.name;
    out.host = server.host;
    out.port = server.port;
    out.ftp_port = server.ftp_port;
    out.rdp_port = server.rdp_port;
    out.vnc_port = server.vnc_port;
    out.anydesk_id = server.anydesk_id;
    out.username = server.username;
    out.protocols = server.protocols;
    out.tags = server.tags;
    out.group_name = server.group_name;
    out.environment = server.environment;
    out.notes = server.notes;
    out.ssh_options = shareable_ssh_options(server.ssh_options);
    // The revision of the shared option set that members' devices read.
    out.options_rev = 5;
    out.host_keys = std::move(host_keys);
    return out;
}

std::string comparable_host(std::string_view host) {
    std::string_view h = utf8::trim(host);
    while (h.starts_with('['))
        h.remove_prefix(1);
    // Brackets and final dots in either order: "[FE80::1]." is fe80::1 as much as "[fe80::1.]".
    while (h.ends_with(']') || h.ends_with('.'))
        h.remove_suffix(1);
    std::string out(h);
    for (auto& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
}

std::optional<LinkMismatch> link_mismatch(const models::Server& server, const OrgServerData& entry,
                                          const std::vector<std::string>& local_keys) {
    if (comparable_host(server.host) != comparable_host(entry.host) || server.port != entry.port)
        return LinkMismatch::Address;
    // An entry published without keys vouches for no key: any profile at its address may link.
    if (entry.host_keys.empty()) return std::nullopt;
    for (const auto& shared : entry.host_keys)
        for (const auto& local : local_keys)
            if (utf8::trim(shared) == utf8::trim(local)) return std::nullopt;
    return LinkMismatch::HostKey;
}

namespace {

// The organisations' inventory vaults an edit writes to, each looked up once however many of
// the edit's profiles it holds.
using Vaults = std::map<std::string, std::optional<team_store::TeamVault>, std::less<>>;

Status rewrite_entries(sqlite::Connection& c, const EditedProfile& edited,
                       const std::vector<std::pair<std::string, std::string>>& links,
                       Vaults& vaults, std::uint64_t& written);

// The walk over the profile's links; `written` counts the entries rewritten before any failure.
Status rewrite_linked_entries(sqlite::Connection& c, std::span<const EditedProfile> edited,
                              std::uint64_t& written) {
    // An unlinked profile, the common case, costs one indexed read and is never loaded.
    std::vector<std::pair<const EditedProfile*, std::vector<std::pair<std::string, std::string>>>>
        linked;
    for (const auto& profile : edited) {
        auto links = KLV_TRY(team_store::links_of(c, profile.id));
        if (!links.empty()) linked.emplace_back(&profile, std::move(links));
    }
    if (linked.empty()) return {};
    // The entries of one edit share one commit where the caller has no transaction open: a
    // commit per entry cost more than its reads and its write. What was written before a failure
    // is committed all the same, as each write was on its own.
    std::optional<sqlite::Transaction> tx;
    if (!c.in_transaction()) tx.emplace(KLV_TRY(sqlite::Transaction::begin(c)));
    // A profile whose walk fails is told of and ends only its own walk, as when each was edited
    // alone.
    Vaults vaults;
    for (const auto& [profile, links] : linked) {
        try {
            if (auto walked = rewrite_entries(c, *profile, links, vaults, written); !walked)
                startup_report::warn(std::string(kEditNotShared) + walked.error().display());
        } catch (const std::exception& e) {
            // The caller's own save has succeeded; nothing here may undo it.
            startup_report::warn(std::string(kEditNotShared) + e.what());
        }
    }
    if (tx)
        if (auto done = tx->commit(); !done) {
            written = 0;
            return done;
        }
    return {};
}

Status rewrite_entries(sqlite::Connection& c, const EditedProfile& edited,
                       const std::vector<std::pair<std::string, std::string>>& links,
                       Vaults& vaults, std::uint64_t& written) {
    // The profile its writer handed on stands for the row it wrote: reading that row back and
    // decoding every column again was the largest part of what a linked server added to a bulk
    // edit. Its checks and its route are those of get_server all the same.
    std::optional<models::Server> read_back;
    if (!edited.written) read_back.emplace(KLV_TRY(database::get_server(c, edited.id)));
    const models::Server& server = edited.written ? *edited.written : *read_back;
    bool routed = !server.route.empty();
    if (edited.written) routed = !KLV_TRY(database::checked_route(c, server)).empty();
    for (const auto& [org_id, server_ref] : links) {
        auto known = vaults.find(org_id);
        if (known == vaults.end())
            known =
                vaults
                    .emplace(org_id,
                             KLV_TRY(team_store::vault_for(c, org_id, "inventory", std::nullopt)))
                    .first;
        const auto& vault = known->second;
        if (!vault || vault->role != "writer") continue;
        // Moved behind a bastion: the organisation keeps the last directly reachable state.
        if (routed) continue;
        const auto entry = KLV_TRY(live_server(c, vault->vault_id, server_ref));
        if (!entry) continue;
        std::vector<std::string> keys;
        if (server.host == entry->host && server.port == entry->port) {
            keys = entry->host_keys;
        } else {
            // An unreadable store is not "no key": writing an empty list would strip the entry.
            auto trusted = host_identity::shareable_host_keys(server.host, server.port);
            if (!trusted)
                return std::unexpected(
                    std::move(trusted.error()).context("the trusted host keys could not be read"));
            keys = std::move(*trusted);
        }
        auto record = org_server_from(server, std::move(keys));
        if (record == *entry) continue;
        KLV_TRY(team_sync::write_item(c, *vault, server_ref, TeamItem::live(std::move(record))));
        ++written;
    }
    return {};
}

void edit_hook(sqlite::Connection& c, std::span<const EditedProfile> edited) {
    (void)propagate_edits(c, edited);
}

}  // namespace

std::uint64_t propagate_edit(sqlite::Connection& c, std::string_view server_id) {
    const EditedProfile edited{server_id};
    return propagate_edits(c, std::span<const EditedProfile>(&edited, 1));
}

std::uint64_t propagate_edits(sqlite::Connection& c, std::span<const EditedProfile> edited) {
    std::uint64_t written = 0;
    try {
        if (auto walked = rewrite_linked_entries(c, edited, written); !walked) {
            startup_report::warn(std::string(kEditNotShared) + walked.error().display());
            return written;
        }
    } catch (const std::exception& e) {
        // The caller's own save has succeeded; nothing here may undo it.
        startup_report::warn(std::string(kEditNotShared) + e.what());
        return written;
    }
    return written;
}

void install() {
    set_edit_hook(&edit_hook);
}

}  // namespace klv::team_inventory
