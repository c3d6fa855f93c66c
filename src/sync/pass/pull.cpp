#include "sync/pass/pull.hpp"

#include <algorithm>

#include "base/app_info.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "policy/catalog/rfc3339.hpp"
#include "store/database.hpp"
#include "store/meta.hpp"
#include "sync/local/export.hpp"
#include "sync/pass/apply_one.hpp"
#include "sync/pass/cycle.hpp"
#include "sync/pass/decrypt.hpp"
#include "sync/pass/passwords.hpp"
#include "sync/store/identity_gate.hpp"

namespace klv::sync_engine {
namespace {

using sync_store::ItemKind;

EngineError local(Error e) {
    return EngineError::local(std::move(e));
}

#define KLV_LOCAL(expr)                                               \
    do {                                                              \
        if (auto klv_st = (expr); !klv_st)                            \
            return std::unexpected(local(std::move(klv_st.error()))); \
    } while (0)

Result<std::vector<std::string>> column(sqlite::Connection& c, std::string_view sql,
                                        std::string_view param) {
    auto q = KLV_TRY(c.prepare(sql));
    KLV_TRY(q.bind(1, param));
    std::vector<std::string> out;
    while (KLV_TRY(q.step()))
        out.push_back(KLV_TRY(q.row().text_at(0, "id")));
    return out;
}

// The entries to read, as (map key, keyring entry).
Result<std::vector<std::pair<std::string, std::string>>> entries_to_read(sqlite::Connection& c) {
    std::vector<std::pair<std::string, std::string>> out;
    auto servers =
        KLV_TRY(column(c,
                       "SELECT DISTINCT c.server_id AS id FROM credentials c JOIN servers s "
                       "ON s.id = c.server_id WHERE s.org_grant_id IS NULL AND NOT EXISTS "
                       "(SELECT 1 FROM sync_items m WHERE m.local_table = ?1 AND "
                       "m.local_id = c.server_id AND m.dirty = 0) ORDER BY c.server_id",
                       "credentials"));
    for (auto& id : servers) {
        auto entry = KLV_TRY(sync_local::password_entry(c, id));
        out.emplace_back(std::move(id), std::move(entry));
    }
    if (sync_capabilities::load(c).shared) {
        auto ids =
            KLV_TRY(column(c,
                           "SELECT id FROM identities i WHERE auth_type = 'password' AND NOT "
                           "EXISTS (SELECT 1 FROM sync_items m WHERE m.local_table = ?1 AND "
                           "m.local_id = i.id AND m.dirty = 0) ORDER BY id",
                           "identities"));
        for (auto& id : ids)
            out.emplace_back("identity::" + id, "identity::" + id);
    }
    return out;
}

Status reset_cursor_once(sqlite::Connection& c) {
    auto marker = KLV_TRY(database::meta_get(c, kRetriedByKey));
    if (marker && *marker == app_info::kVersion) return {};
    auto old = KLV_TRY(
        c.query_int64("SELECT EXISTS(SELECT 1 FROM sync_failures WHERE retry_revision IS NULL)"));
    if (old)
        KLV_TRY(database::execute(
            c, "UPDATE sync_state SET cursor = 0, updated_at = ?1 WHERE singleton_id = 1",
            {time::store_now()}));
    return database::meta_set(c, kRetriedByKey, app_info::kVersion);
}

struct Opened {
    const sync_client::Change* change;
    std::optional<Decrypted> item;
    std::string_view failure;
    int rank = 8;
};

// One page inside its transaction; the keyring work once it committed.
EngineResult<sync_local::KeyringWork> apply_page(Device& device, sqlite::Connection& c,
                                                 const Keys& keys,
                                                 const sync_local::KeyringReads& reads,
                                                 const sync_client::ChangesPage& page,
                                                 SyncReport& report) {
    if (auto on = ensure_enabled(c); !on) return std::unexpected(on.error());
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(local(std::move(tx.error())));
    sync_local::SideEffects effects;
    auto abandon = [&](EngineError e) -> EngineResult<sync_local::KeyringWork> {
        tx->rollback();
        effects.rollback_to(device.keys_dir, {});
        return std::unexpected(std::move(e));
    };
    std::vector<Opened> opened;
    opened.reserve(page.changes.size());
    for (const auto& ch : page.changes) {
        Opened o{&ch, std::nullopt, {}, 8};
        auto d = decrypt(keys, ch.item_id, ch.key_epoch, ch.ciphertext);
        if (d) {
            o.rank = kind_rank(d->item.kind);
            o.item = std::move(*d);
        } else {
            o.failure = d.error();
            auto m = sync_store::mapping(c, ch.item_id);
            if (m && *m) o.rank = kind_rank((*m)->kind);
        }
        opened.push_back(std::move(o));
    }
    std::stable_sort(opened.begin(), opened.end(),
                     [](const Opened& a, const Opened& b) { return a.rank < b.rank; });
    sync_local::ApplyContext ctx{c, device.keys_dir, &reads};
    std::uint64_t count = 0;
    for (auto& o : opened) {
        const auto& ch = *o.change;
        ++report.received;
        if (!uuid::is_canonical(ch.item_id) && !uuid::canonical(ch.item_id)) {
            ++report.failed;
            continue;
        }
        auto accepted = sync_store::accepts_revision(c, ch.item_id, ch.revision);
        if (!accepted) return abandon(local(std::move(accepted.error())));
        if (!*accepted) {
            auto m = sync_store::mapping(c, ch.item_id);
            if (!m) return abandon(local(std::move(m.error())));
            if (*m && (*m)->revision > ch.revision) ++report.stale;
            continue;
        }
        if (!o.item) {
            if (auto st = sync_store::record_failure(c, ch.item_id, o.failure); !st)
                return abandon(local(std::move(st.error())));
            ++report.failed;
            continue;
        }
        auto m = sync_store::mapping(c, ch.item_id);
        if (!m) return abandon(local(std::move(m.error())));
        if (*m && (*m)->seq && *(*m)->seq >= o.item->seq) {
            ++report.stale;
            if (auto st = sync_store::record_failure(
                    c, ch.item_id, "refused: the server sent an older version of this item again");
                !st)
                return abandon(local(std::move(st.error())));
            continue;
        }
        if (o.item->item.tombstone() != ch.deleted) {
            if (auto st = sync_store::record_failure(c, ch.item_id,
                                                     "deleted flag does not match the item");
                !st)
                return abandon(local(std::move(st.error())));
            ++report.failed;
            continue;
        }
        Incoming in{ch.item_id, ch.ciphertext, ch.revision, o.item->seq};
        if (auto st = apply_one(ctx, in, o.item->item, false, effects, report); !st)
            return abandon(st.error());
        testing::pause_at("item applied", ++count);
    }
    for (auto& o : opened)
        if (o.item && o.item->item.data) sync_items::wipe(*o.item->item.data);
    if (page.next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return abandon(local(Error("sync cursor out of range")));
    // No change received justifies no move: positions a page skips without serving anything
    // would hide the items below them from every later pull.
    if (page.changes.empty()) {
        if (auto st = tx->commit(); !st) {
            effects.rollback_to(device.keys_dir, {});
            return std::unexpected(local(std::move(st.error())));
        }
        return std::move(effects).committed(c, device.keys_dir);
    }
    auto moved = c.prepare(
        "UPDATE sync_state SET cursor = ?1, updated_at = ?2 WHERE singleton_id = 1 AND "
        "cursor < ?1");
    if (!moved) return abandon(local(std::move(moved.error())));
    if (auto st = moved->bind(1, static_cast<std::int64_t>(page.next)); !st)
        return abandon(local(std::move(st.error())));
    if (auto st = moved->bind(2, time::store_now()); !st)
        return abandon(local(std::move(st.error())));
    if (auto st = moved->run(); !st) return abandon(local(std::move(st.error())));
    if (auto st = tx->commit(); !st) {
        effects.rollback_to(device.keys_dir, {});
        return std::unexpected(local(std::move(st.error())));
    }
    testing::pause_at("page committed");
    return std::move(effects).committed(c, device.keys_dir);
}

EngineResult<sync_local::KeyringWork> retry_held(Device& device, sqlite::Connection& c,
                                                 const Keys& keys,
                                                 const sync_local::KeyringReads& reads,
                                                 const std::string& started, SyncReport& report) {
    if (auto on = ensure_enabled(c); !on) return std::unexpected(on.error());
    const auto now = std::chrono::system_clock::now();
    const auto start = rfc3339::parse(started);
    if (!start) return std::unexpected(local(Error("invalid time")));
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(local(std::move(tx.error())));
    sync_local::SideEffects effects;
    auto abandon = [&](EngineError e) -> EngineResult<sync_local::KeyringWork> {
        tx->rollback();
        effects.rollback_to(device.keys_dir, {});
        return std::unexpected(std::move(e));
    };
    sync_local::ApplyContext ctx{c, device.keys_dir, &reads};
    for (const auto kind : sync_store::kAllKinds) {
        auto held = sync_store::mappings_of(c, kind);
        if (!held) return abandon(local(std::move(held.error())));
        for (const auto& m : *held) {
            if (!m.pending || !m.ciphertext) continue;
            auto seen = c.prepare("SELECT seen_at FROM sync_failures WHERE item_id = ?1");
            if (!seen) return abandon(local(std::move(seen.error())));
            if (auto st = seen->bind(1, m.item_id); !st)
                return abandon(local(std::move(st.error())));
            auto row = seen->step();
            if (!row) return abandon(local(std::move(row.error())));
            if (*row) {
                auto text = seen->row().optional_text("seen_at");
                if (text && *text)
                    if (auto at = rfc3339::parse(**text); at && *at >= *start) continue;
            }
            auto failure = sync_store::device_failure(c, m.item_id, m.revision);
            if (!failure) return abandon(local(std::move(failure.error())));
            if (*failure) {
                auto last = rfc3339::parse((*failure)->seen_at);
                if (last && !keeps_retrying(**failure, *last) &&
                    now - *last < std::chrono::seconds(86400))
                    continue;
            }
            auto d = decrypt(keys, m.item_id, keys.binding.key_epoch, *m.ciphertext);
            if (!d) {
                if (auto st = sync_store::record_failure(c, m.item_id, d.error()); !st)
                    return abandon(local(std::move(st.error())));
                ++report.failed;
                continue;
            }
            Incoming in{m.item_id, *m.ciphertext, m.revision, d->seq};
            auto st = apply_one(ctx, in, d->item, true, effects, report);
            if (d->item.data) sync_items::wipe(*d->item.data);
            if (!st) return abandon(st.error());
        }
    }
    if (auto st = tx->commit(); !st) {
        effects.rollback_to(device.keys_dir, {});
        return std::unexpected(local(std::move(st.error())));
    }
    return std::move(effects).committed(c, device.keys_dir);
}

}  // namespace

EngineResult<sync_local::KeyringReads> read_local_passwords(Device& device) {
    auto entries = device.with_db([](sqlite::Connection& c) { return entries_to_read(c); });
    if (!entries) return std::unexpected(local(std::move(entries.error())));
    sync_local::KeyringReads reads;
    for (const auto& [key, entry] : *entries) {
        sync_local::KeyringRead r;
        auto got = device.secrets.get(entry);
        if (!got) {
            r.state = sync_local::KeyringRead::State::Unreadable;
        } else if (!*got) {
            r.state = sync_local::KeyringRead::State::Missing;
        } else {
            r.state = sync_local::KeyringRead::State::Present;
            r.password = sync_local::HeldSecret(**got);
            vault_crypto::wipe((*got)->data(), (*got)->size());
        }
        reads.insert_or_assign(key, std::move(r));
    }
    return reads;
}

EngineStatus pull_and_retry(Device& device, const Session& session, const Keys& keys,
                            const std::string& started, SyncReport& report, PullBudget& budget) {
    auto reads = read_local_passwords(device);
    if (!reads) return std::unexpected(reads.error());
    KLV_LOCAL(device.with_db([](sqlite::Connection& c) { return reset_cursor_once(c); }));
    while (!budget.cut_short) {
        // Quitting ends the pass as sync turned off does: nothing to report, nothing to retry.
        if (sync_worker::stopping())
            return std::unexpected(EngineError::of(EngineError::Kind::TurnedOff));
        if (budget.pages == 0 || std::chrono::steady_clock::now() >= budget.deadline) {
            budget.cut_short = true;
            break;
        }
        --budget.pages;
        auto state = device.with_db([](sqlite::Connection& c) { return sync_store::state(c); });
        if (!state) return std::unexpected(local(std::move(state.error())));
        auto page = session.client.changes(keys.binding.vault_id, state->cursor);
        if (!page) return std::unexpected(EngineError::sync(std::move(page.error())));
        bool again = false;
        for (const auto& ch : page->changes)
            again = !budget.received.emplace(ch.item_id, ch.revision).second || again;
        if (again) {
            budget.cut_short = true;
            break;
        }
        auto work = device.with_db([&](sqlite::Connection& c) {
            return apply_page(device, c, keys, *reads, *page, report);
        });
        if (!work) return std::unexpected(work.error());
        testing::pause_at("before keyring work");
        if (auto st = store_passwords(device, std::move(*work), report); !st) return st;
        if (!page->has_more) break;
        // More claimed and nothing sent: asking again from the same place would get the same.
        if (page->changes.empty()) budget.cut_short = true;
    }
    auto work = device.with_db([&](sqlite::Connection& c) {
        return retry_held(device, c, keys, *reads, started, report);
    });
    if (!work) return std::unexpected(work.error());
    return store_passwords(device, std::move(*work), report);
}

}  // namespace klv::sync_engine
