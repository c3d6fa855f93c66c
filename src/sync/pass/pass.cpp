#include "sync/pass/pass.hpp"

#include <fmt/format.h>

#include <set>

#include "app/startup_report/startup_report.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "inventory/route.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "sync/apply/keyring_work.hpp"
#include "sync/apply/side_effects.hpp"
#include "sync/engine/capabilities.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/key_files.hpp"
#include "sync/local/password_sharing.hpp"
#include "sync/local/scan.hpp"
#include "sync/pass/passwords.hpp"
#include "sync/pass/pull.hpp"
#include "sync/pass/push.hpp"
#include "sync/store/identity_gate.hpp"

namespace klv::sync_engine {
namespace {

namespace fs = std::filesystem;
using sync_store::ItemKind;

EngineError local(Error e) {
    return EngineError::local(std::move(e));
}

template <class T>
EngineResult<T> locally(Result<T> r) {
    if (!r) return std::unexpected(local(std::move(r.error())));
    return std::move(*r);
}
template <class T>
Status dropped(Result<T> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
}
EngineStatus locally(Status st) {
    if (!st) return std::unexpected(local(std::move(st.error())));
    return {};
}

#define KLV_ENGINE(expr)                                                                      \
    do {                                                                                      \
        if (auto klv_st = (expr); !klv_st) return std::unexpected(std::move(klv_st.error())); \
    } while (0)

Status scan(Device& device) {
    return device.with_db([&](sqlite::Connection& c) -> Status {
        KLV_TRY(sync_local::scan(c, device.keys_dir));
        return {};
    });
}

// The capability step; whether identity or route sharing became active.
EngineResult<bool> refresh_gate(Device& device, const Session& session, bool had_synced) {
    auto answer = session.client.capabilities();
    auto lock = device.db.lock();
    auto& c = *lock;
    auto scan_here = [&]() -> EngineStatus {
        if (!had_synced) return {};
        return locally(dropped(sync_local::scan(c, device.keys_dir)));
    };
    if (answer) {
        const auto gate = sync_capabilities::from_answer(*answer, time::store_now());
        const auto stored = sync_capabilities::load(c);
        auto narrowed = gate;
        narrowed.shared = gate.shared && stored.shared;
        narrowed.routes = gate.routes && stored.routes;
        narrowed.restore_mirrors = false;
        KLV_ENGINE(locally(dropped(sync_capabilities::record(c, narrowed))));
        KLV_ENGINE(scan_here());
        return locally(sync_capabilities::record(c, gate));
    }
    const auto kind = answer.error().kind;
    if (kind == SyncError::Kind::SignedOut)
        return std::unexpected(EngineError::sync(std::move(answer.error())));
    if (kind == SyncError::Kind::NotFound || kind == SyncError::Kind::Unexpected) {
        auto stored = sync_capabilities::load(c);
        if (stored.shared || stored.routes) {
            stored.shared = false;
            stored.routes = false;
            if (auto st = sync_capabilities::record(c, stored); !st)
                startup_report::warn(fmt::format("could not record the identity sync state: {}",
                                                 st.error().display()));
        }
    }
    KLV_ENGINE(scan_here());
    return false;
}

Status restore_mirrors(sqlite::Connection& c) {
    auto gate = sync_capabilities::load(c);
    if (!gate.restore_mirrors) return {};
    gate.restore_mirrors = false;
    KLV_TRY(c.exec("SAVEPOINT sync_gate"));
    auto body = [&]() -> Status {
        auto q = KLV_TRY(c.prepare(
            "SELECT server_id FROM server_route_hops h WHERE NOT EXISTS (SELECT 1 FROM jump_hosts "
            "j WHERE j.server_id = h.server_id) GROUP BY server_id HAVING COUNT(*) = 1"));
        std::vector<std::string> ids;
        while (KLV_TRY(q.step()))
            ids.push_back(KLV_TRY(q.row().text("server_id")));
        for (const auto& id : ids)
            KLV_TRY(route::mirror_legacy(c, id, KLV_TRY(route::hop_ids(c, id))));
        return database::meta_set(c, sync_capabilities::kGateKey, records::write(gate));
    };
    if (auto st = body(); !st) {
        (void)c.exec("ROLLBACK TO sync_gate; RELEASE sync_gate");
        return st;
    }
    return c.exec("RELEASE sync_gate");
}

// A pull failure after which the local edits may still go up: the service answered, too slowly
// or with something unreadable. Not one that signs out, backs off or stops sync.
bool lets_push(const EngineError& e) {
    const auto* s = e.sync_error();
    return s && (s->kind == SyncError::Kind::Slow || s->kind == SyncError::Kind::Unexpected);
}

bool contains_path(const std::vector<std::string>& paths, const std::string& p) {
    for (const auto& used : paths)
        if (sync_local::same_path(used, p)) return true;
    return false;
}

// Retires the synced key files nothing has used since before the last completed pass.
EngineStatus retire_keys(Device& device, const std::string& started) {
    auto lock = device.db.lock();
    auto& c = *lock;
    auto blocked = c.query_int64(
        "SELECT EXISTS(SELECT 1 FROM sync_items WHERE pending = 1 AND local_table IN ('servers', "
        "'jump_hosts', 'identities')) OR EXISTS(SELECT 1 FROM sync_failures f LEFT JOIN "
        "sync_items m ON m.item_id = f.item_id WHERE m.item_id IS NULL OR m.local_table IN "
        "('servers', 'jump_hosts', 'identities'))");
    if (!blocked) return std::unexpected(local(std::move(blocked.error())));
    if (*blocked) return {};
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(local(std::move(tx.error())));
    std::vector<fs::path> retired;
    auto body = [&]() -> Status {
        const auto referenced = KLV_TRY(sync_local::referenced_key_paths(c));
        const auto state = KLV_TRY(sync_store::state(c));
        std::optional<std::chrono::system_clock::time_point> last;
        if (state.last_sync_at) last = rfc3339::parse(*state.last_sync_at);
        for (const auto& m : KLV_TRY(sync_store::mappings_of(c, ItemKind::SshKey))) {
            if (!m.local_id || m.deleted || m.pending) continue;
            const fs::path path(*m.local_id);
            if (sync_local::is_org_member_key(path)) continue;
            const bool managed = sync_keys::is_managed(device.keys_dir, path);
            const bool in_use = contains_path(referenced, *m.local_id);
            if (in_use) {
                if (managed && m.local_updated_at)
                    KLV_TRY(sync_store::set_key_unused_since(c, m.item_id, std::nullopt));
                continue;
            }
            if (!managed) {
                KLV_TRY(sync_store::mark_local_deleted(c, m.item_id));
                continue;
            }
            const auto mark =
                m.local_updated_at ? rfc3339::parse(*m.local_updated_at) : std::nullopt;
            if (!mark) {
                KLV_TRY(sync_store::set_key_unused_since(c, m.item_id, started));
            } else if (last && *mark < *last) {
                retired.push_back(path);
                KLV_TRY(sync_store::mark_local_deleted(c, m.item_id));
            }
        }
        return tx->commit();
    };
    if (auto st = body(); !st) {
        tx->rollback();
        return std::unexpected(local(std::move(st.error())));
    }
    for (const auto& path : retired)
        if (auto st = sync_keys::remove_key_file(device.keys_dir, path); !st)
            startup_report::warn(
                fmt::format("sync could not remove a retired key file: {}", st.error().display()));
    return {};
}

EngineStatus finish(Device& device, const Keys& keys) {
    {
        auto lock = device.db.lock();
        auto& c = *lock;
        KLV_ENGINE(ensure_enabled(c));
        auto referenced = locally(sync_local::referenced_key_paths(c));
        if (!referenced) return std::unexpected(referenced.error());
        auto keys_of = locally(sync_store::mappings_of(c, ItemKind::SshKey));
        if (!keys_of) return std::unexpected(keys_of.error());
        for (const auto& m : *keys_of) {
            if (!m.local_id) continue;
            if (!contains_path(*referenced, *m.local_id) &&
                !sync_local::is_org_member_key(fs::path(*m.local_id)))
                continue;
            auto st = restore_key_file_strict(device.keys_dir, keys, m);
            if (!st && st.error().kind() != EngineError::Kind::KeyRestore)
                return std::unexpected(st.error());
        }
    }
    return device.with_db([](sqlite::Connection& c) {
        const auto now = time::store_now();
        return locally(dropped(database::execute(c,
                                                 "UPDATE sync_state SET last_sync_at = ?1, "
                                                 "updated_at = ?1, last_error = NULL WHERE "
                                                 "singleton_id = 1",
                                                 {now})));
    });
}

}  // namespace

EngineResult<SyncReport> sync_once(Device& device, const Session& session) {
    // 1. The binding.
    auto binding = bound(device);
    if (!binding) return std::unexpected(binding.error());
    if (binding->user_id != session.user_id)
        return std::unexpected(EngineError::of(EngineError::Kind::OtherAccount));
    // 2. The vault.
    auto vaults = session.client.list_vaults();
    if (!vaults) return std::unexpected(EngineError::sync(std::move(vaults.error())));
    const sync_client::VaultRecord* vault = nullptr;
    for (const auto& v : *vaults)
        if (v.id == binding->vault_id) {
            vault = &v;
            break;
        }
    if (!vault) {
        auto key = session.client.get_account_key();
        if (!key) return std::unexpected(EngineError::sync(std::move(key.error())));
        if (!*key || sync_client::encode((*key)->public_key) != binding->public_key)
            return std::unexpected(EngineError::of(EngineError::Kind::ResetElsewhere));
        return std::unexpected(EngineError::stopped("the synced vault is missing on the server"));
    }
    KLV_ENGINE(check_personal(*vault, session.user_id));
    if (vault->key_epoch != binding->key_epoch || vault->key_epoch != vault->wrapped_key_epoch)
        return std::unexpected(EngineError::key_epoch(vault->key_epoch));
    // 3. The vault key.
    auto keys = refresh_seal(device, *binding, vault->wrapped_vault_key);
    if (!keys) return std::unexpected(keys.error());
    // 4. The state.
    auto state = device.with_db([](sqlite::Connection& c) { return sync_store::state(c); });
    if (!state) return std::unexpected(local(std::move(state.error())));
    const bool had_synced = state->last_sync_at.has_value();
    // 5. The capabilities.
    auto changed = refresh_gate(device, session, had_synced);
    if (!changed) return std::unexpected(changed.error());
    // 6.
    const bool restore_pending = device.with_db(
        [](sqlite::Connection& c) { return sync_capabilities::load(c).restore_mirrors; });
    // 7.
    SyncReport report;
    const std::string started = time::store_now();
    // 8. Borrowed passwords.
    auto borrowers =
        device.with_db([](sqlite::Connection& c) { return sync_local::borrowed_entries(c); });
    if (!borrowers) return std::unexpected(local(std::move(borrowers.error())));
    KLV_ENGINE(store_passwords(device, sync_local::KeyringWork::keeps(*borrowers), report));
    // The pulls share one budget. A pull the service could not finish (too slow, or a reply that
    // does not read) does not hold back the edits waiting here: they are pushed all the same,
    // and the pass then ends with the pull's error.
    PullBudget budget;
    std::optional<EngineError> pull_failed;
    auto pull = [&]() -> EngineStatus {
        if (pull_failed) return {};
        auto st = pull_and_retry(device, session, *keys, started, report, budget);
        if (st || !lets_push(st.error())) return st;
        pull_failed = std::move(st.error());
        return {};
    };
    // 9. The first pull.
    if (*changed || restore_pending || !had_synced) {
        KLV_ENGINE(pull());
        if (restore_pending && !pull_failed)
            KLV_ENGINE(
                locally(device.with_db([](sqlite::Connection& c) { return restore_mirrors(c); })));
    }
    // 10. The scan.
    KLV_ENGINE(locally(scan(device)));
    // 11. The rounds.
    for (int round = 0; round < kMaxRounds; ++round) {
        KLV_ENGINE(pull());
        if (!pull_failed) KLV_ENGINE(retire_keys(device, started));
        if (report.local_rows != 0) KLV_ENGINE(locally(scan(device)));
        auto again = push(device, session, *keys, report);
        if (!again) return std::unexpected(again.error());
        if (*again == 0) break;
    }
    if (pull_failed) return std::unexpected(std::move(*pull_failed));
    // 12. The finish.
    KLV_ENGINE(finish(device, *keys));
    return report;
}

}  // namespace klv::sync_engine
