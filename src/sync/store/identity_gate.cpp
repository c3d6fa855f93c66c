#include "sync/store/identity_gate.hpp"

#include <algorithm>
#include <set>

#include "base/time.hpp"
#include "base/try.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/meta.hpp"
#include "sync/store/sync_store.hpp"

namespace klv::sync_capabilities {

IdentityGate load(sqlite::Connection& c) {
    auto text = database::meta_get(c, kGateKey);
    if (!text || !*text) return IdentityGate{};
    auto gate = records::read<IdentityGate>(std::string_view(**text));
    return gate ? *gate : IdentityGate{};
}

bool routes_shared(sqlite::Connection& c) {
    return load(c).routes;
}

Result<std::map<std::string, std::string>> linked_servers(sqlite::Connection& c) {
    auto st = KLV_TRY(
        c.prepare("SELECT id, identity_id FROM servers WHERE identity_id IS NOT NULL ORDER BY id"));
    std::map<std::string, std::string> out;
    while (KLV_TRY(st.step()))
        out.emplace(st.column_text(0), st.column_text(1));
    return out;
}

Result<std::vector<std::string>> servers_to_relink(sqlite::Connection& c,
                                                   std::string_view closed_at) {
    const auto closed = rfc3339::parse(closed_at);
    auto after_close = [&](const std::optional<std::string>& stamp) {
        if (!stamp) return false;
        const auto at = rfc3339::parse(*stamp);
        return !at || !closed || *at > *closed;
    };
    auto st = KLV_TRY(c.prepare(
        "SELECT s.id, s.updated_at, m.updated_at FROM servers s LEFT JOIN sync_items m ON "
        "m.local_table = 'servers' AND m.local_id = s.id WHERE s.identity_id IS NOT NULL "
        "ORDER BY s.id"));
    std::vector<std::string> out;
    while (KLV_TRY(st.step())) {
        std::string id = st.column_text(0);
        if (after_close(st.column_optional_text(1)) || after_close(st.column_optional_text(2)))
            if (out.empty() || out.back() != id) out.push_back(std::move(id));
    }
    return out;
}

namespace {

// The servers whose identity links must be pushed again as sharing opens, by server id.
Result<std::set<std::string>> to_relink(sqlite::Connection& c, const IdentityGate& stored) {
    auto linked = KLV_TRY(linked_servers(c));
    std::set<std::string> out;
    if (!stored.closed_at) {
        for (const auto& [server, identity] : linked)
            out.insert(server);
        return out;
    }
    for (auto& id : KLV_TRY(servers_to_relink(c, *stored.closed_at)))
        out.insert(std::move(id));
    for (const auto& [server, identity] : linked) {
        auto was = stored.linked_at_close.find(server);
        if (was == stored.linked_at_close.end() || was->second != identity) out.insert(server);
    }
    for (const auto& [server, identity] : stored.linked_at_close)
        if (!linked.contains(server)) out.insert(server);
    return out;
}

}  // namespace

Result<bool> record(sqlite::Connection& c, const IdentityGate& gate) {
    const IdentityGate stored = load(c);
    IdentityGate next = gate;
    if (next.shared) {
        next.closed_at.reset();
        next.linked_at_close.clear();
    } else if (stored.shared) {
        next.closed_at = time::store_now();
        next.linked_at_close = KLV_TRY(linked_servers(c));
    } else {
        next.closed_at = stored.closed_at;
        next.linked_at_close = stored.linked_at_close;
    }
    if (next.routes)
        next.restore_mirrors = false;
    else if (stored.routes)
        next.restore_mirrors = true;
    else
        next.restore_mirrors = stored.restore_mirrors;

    const bool identities_open = next.shared && !stored.shared;
    KLV_TRY(c.exec("SAVEPOINT sync_gate"));
    auto body = [&]() -> Status {
        if (identities_open)
            for (const auto& server : KLV_TRY(to_relink(c, stored)))
                KLV_TRY(sync_store::mark_dirty(c, sync_store::ItemKind::Server, server));
        return database::meta_set(c, kGateKey, records::write(next));
    }();
    if (!body) {
        (void)c.exec("ROLLBACK TO sync_gate");
        (void)c.exec("RELEASE sync_gate");
        return std::unexpected(std::move(body.error()));
    }
    KLV_TRY(c.exec("RELEASE sync_gate"));
    return identities_open || (next.routes && !stored.routes);
}

}  // namespace klv::sync_capabilities
