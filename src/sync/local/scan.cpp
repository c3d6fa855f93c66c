#include "sync/local/scan.hpp"

#include <algorithm>
#include <unordered_set>

#include "base/try.hpp"
#include "base/uuid.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/key_files.hpp"
#include "sync/local/rows.hpp"
#include "sync/store/identity_gate.hpp"
#include "vault_crypto/primitives.hpp"

namespace klv::sync_local {

using sync_store::ItemKind;
using sync_store::MappingStatements;

namespace {

bool derives_from_server(ItemKind kind) {
    return kind == ItemKind::Credential || kind == ItemKind::JumpHost ||
           kind == ItemKind::ServerRoute;
}

// Once a server's route item is pushed and settled while routes are shared, the route is the
// record: the server's old single jump host row goes, and the jump host pass tombstones it.
Status remove_settled_legacy_jump_hosts(sqlite::Connection& c) {
    return c.exec(
        "DELETE FROM jump_hosts WHERE server_id IN (SELECT m.local_id FROM sync_items m WHERE "
        "m.local_table = 'server_route_hops' AND m.local_id IS NOT NULL AND m.revision > 0 AND "
        "m.dirty = 0 AND m.deleted = 0 AND m.pending = 0 AND EXISTS (SELECT 1 FROM "
        "server_route_hops h WHERE h.server_id = m.local_id))");
}

Result<std::uint64_t> passes(MappingStatements& m, const std::filesystem::path& keys_dir) {
    auto& c = m.connection();
    std::uint64_t total = 0;
    if (sync_capabilities::load(c).shared)
        total += KLV_TRY(reconcile(m, ItemKind::Identity, "SELECT id, updated_at FROM identities"));
    total += KLV_TRY(reconcile(m, ItemKind::Server,
                               "SELECT id, updated_at FROM servers WHERE org_grant_id IS NULL"));
    total += KLV_TRY(
        reconcile(m, ItemKind::Credential, "SELECT DISTINCT server_id, NULL FROM credentials"));
    if (sync_capabilities::load(c).routes) KLV_TRY(remove_settled_legacy_jump_hosts(c));
    total += KLV_TRY(reconcile(m, ItemKind::JumpHost,
                               "SELECT j.server_id, j.updated_at FROM jump_hosts j JOIN servers s "
                               "ON s.id = j.server_id WHERE s.org_grant_id IS NULL"));
    if (sync_capabilities::routes_shared(c))
        total += KLV_TRY(reconcile(m, ItemKind::ServerRoute,
                                   "SELECT h.server_id, MAX(h.updated_at) FROM server_route_hops "
                                   "h JOIN servers s ON s.id = h.server_id WHERE s.org_grant_id "
                                   "IS NULL GROUP BY h.server_id"));
    total +=
        KLV_TRY(reconcile(m, ItemKind::Snippet, "SELECT id, updated_at FROM command_snippets"));
    total += KLV_TRY(
        reconcile(m, ItemKind::Runbook, "SELECT id, updated_at FROM runbooks WHERE builtin = 0"));
    total += KLV_TRY(reconcile_keys(m, keys_dir));
    return total;
}

// One row of a kind's pass against its mapping: a new row gets a mapping, a changed one is
// marked dirty (a changed server marks its credential too).
Result<std::uint64_t> reconcile_row(MappingStatements& m, ItemKind kind, std::string_view id,
                                    const std::optional<std::string>& stamp) {
    auto mapping = KLV_TRY(m.mapping_for_local(kind, id));
    if (!mapping) {
        KLV_TRY(create_mapping(m, kind, id, stamp));
        return 1;
    }
    // Texts compared byte for byte: an older stamp is as much a change as a newer one.
    const bool changed =
        stamp && (!mapping->local_updated_at || *mapping->local_updated_at != *stamp);
    if (!changed) return 0;
    std::uint64_t count = 0;
    if (!mapping->dirty) {
        KLV_TRY(m.mark_dirty(kind, id));
        ++count;
    }
    if (kind == ItemKind::Server) KLV_TRY(m.mark_dirty(ItemKind::Credential, id));
    return count;
}

}  // namespace

Result<std::uint64_t> scan(sqlite::Connection& c, const std::filesystem::path& keys_dir) {
    KLV_TRY(c.exec("SAVEPOINT sync_scan"));
    Result<std::uint64_t> total = 0;
    {
        // The prepared statements end before the savepoint does.
        MappingStatements m(c);
        total = passes(m, keys_dir);
    }
    if (!total) {
        (void)c.exec("ROLLBACK TO sync_scan");
        (void)c.exec("RELEASE sync_scan");
        return total;
    }
    KLV_TRY(c.exec("RELEASE sync_scan"));
    return total;
}

Result<std::uint64_t> reconcile(MappingStatements& m, ItemKind kind, std::string_view query) {
    auto& c = m.connection();
    // The rows are read as they come (the query reads no mapping, which the pass writes); only
    // their ids are kept, to find the mappings whose row has gone.
    std::vector<std::string> present;
    std::uint64_t count = 0;
    {
        auto rows = KLV_TRY(c.prepare(query));
        while (KLV_TRY(rows.step())) {
            const std::string_view id = rows.column_view(0);
            count += KLV_TRY(reconcile_row(m, kind, id, rows.column_optional_text(1)));
            present.emplace_back(id);
        }
    }
    std::sort(present.begin(), present.end());
    std::vector<std::string> vanished;
    {
        auto live =
            KLV_TRY(c.prepare("SELECT item_id, local_id FROM sync_items WHERE local_table = ?1 AND "
                              "deleted = 0 AND pending = 0 AND local_id IS NOT NULL"));
        KLV_TRY(live.bind(1, sync_store::local_table(kind)));
        while (KLV_TRY(live.step()))
            if (!std::binary_search(present.begin(), present.end(), live.column_view(1)))
                vanished.push_back(live.column_text(0));
    }
    std::sort(vanished.begin(), vanished.end());
    for (const auto& item_id : vanished) {
        KLV_TRY(m.mark_local_deleted(item_id));
        ++count;
    }
    return count;
}

std::string derived_item_id(ItemKind kind, std::string_view server_item_id) {
    auto bytes = [](std::string_view s) {
        return vault_crypto::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    static constexpr std::uint8_t kZero = 0;
    const vault_crypto::ByteView zero(&kZero, 1);
    auto digest =
        vault_crypto::sha256({bytes("kelvantrim server item"), zero,
                              bytes(sync_store::type_name(kind)), zero, bytes(server_item_id)});
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x40);
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < 16; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xF]);
    }
    return *uuid::canonical(hex);
}

Status create_mapping(MappingStatements& m, ItemKind kind, std::string_view local_id,
                      const std::optional<std::string>& update_text) {
    if (derives_from_server(kind)) {
        auto server = KLV_TRY(m.mapping_for_local(ItemKind::Server, local_id));
        if (server && !server->deleted) {
            const std::string id = derived_item_id(kind, server->item_id);
            if (!KLV_TRY(m.mapping(id))) return m.create_local_mapping_with_id(kind, id, local_id);
            if (KLV_TRY(m.revive(id, local_id))) return {};
        }
    }
    KLV_TRY(m.create_local_mapping(kind, local_id, update_text));
    return {};
}

Result<std::uint64_t> reconcile_keys(MappingStatements& m, const std::filesystem::path& keys_dir) {
    auto& c = m.connection();
    std::vector<std::string> paths;
    std::unordered_set<std::string> seen;
    auto collect = [&](std::string_view query) -> Status {
        for (auto& [path, unused] : KLV_TRY(rows(c, query)))
            if (seen.insert(path).second) paths.push_back(std::move(path));
        return {};
    };
    KLV_TRY(
        collect("SELECT private_key_path, NULL FROM servers WHERE org_grant_id IS NULL AND "
                "private_key_path IS NOT NULL AND private_key_path != ''"));
    KLV_TRY(collect(
        "SELECT j.private_key_path, NULL FROM jump_hosts j JOIN servers s ON s.id = j.server_id "
        "WHERE s.org_grant_id IS NULL AND j.private_key_path != ''"));
    if (sync_capabilities::load(c).shared)
        KLV_TRY(
            collect("SELECT private_key_path, NULL FROM identities WHERE private_key_path IS "
                    "NOT NULL AND private_key_path != ''"));

    std::uint64_t count = 0;
    for (const auto& path : paths) {
        auto mapping = KLV_TRY(m.mapping_for_local(ItemKind::SshKey, path));
        if (!mapping) {
            auto fp = key_file_fingerprint(path);
            if (!fp) continue;
            KLV_TRY(m.create_local_mapping(ItemKind::SshKey, path, fp));
            count += 1 + KLV_TRY(mark_key_users_dirty(m, path));
            continue;
        }
        // Synced key files are written from items and not watched for local edits.
        if (mapping->pending || sync_keys::is_managed(keys_dir, path)) continue;
        auto fp = key_file_fingerprint(path);
        if (!fp) continue;
        if (!mapping->local_updated_at) {
            KLV_TRY(m.set_local_updated_at(mapping->item_id, *fp));
        } else if (*mapping->local_updated_at != *fp && !mapping->dirty) {
            KLV_TRY(m.mark_dirty(ItemKind::SshKey, path));
            ++count;
        }
    }
    return count;
}

Result<std::uint64_t> mark_key_users_dirty(MappingStatements& m, std::string_view key_path) {
    auto& c = m.connection();
    struct Users {
        ItemKind kind;
        std::string_view query;
    };
    static constexpr Users kUsers[] = {
        {ItemKind::Server,
         "SELECT id FROM servers WHERE org_grant_id IS NULL AND private_key_path = ?1"},
        {ItemKind::JumpHost,
         "SELECT j.server_id FROM jump_hosts j JOIN servers s ON s.id = j.server_id WHERE "
         "s.org_grant_id IS NULL AND j.private_key_path = ?1"},
        {ItemKind::Identity, "SELECT id FROM identities WHERE private_key_path = ?1"},
    };
    std::uint64_t count = 0;
    for (const auto& users : kUsers) {
        std::vector<std::string> ids;
        {
            auto st = KLV_TRY(c.prepare(users.query));
            KLV_TRY(st.bind(1, key_path));
            while (KLV_TRY(st.step()))
                ids.push_back(st.column_text(0));
        }
        for (const auto& id : ids) {
            auto mapping = KLV_TRY(m.mapping_for_local(users.kind, id));
            const bool was_clean = mapping && !mapping->dirty;
            if (KLV_TRY(m.mark_dirty(users.kind, id)) && was_clean) ++count;
        }
    }
    return count;
}

}  // namespace klv::sync_local
