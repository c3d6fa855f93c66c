#include "sync/pass/push.hpp"

#include <algorithm>
#include <limits>

#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "inventory/identities.hpp"
#include "inventory/jump_host.hpp"
#include "inventory/route.hpp"
#include "store/database.hpp"
#include "sync/engine/sync_keys.hpp"
#include "sync/local/export.hpp"
#include "sync/pass/apply_one.hpp"
#include "sync/store/identity_gate.hpp"
#include "vault_crypto/item.hpp"

namespace klv::sync_engine {
namespace {

using namespace sync_items;
using sync_local::LiveItem;
using sync_store::ItemKind;

EngineError local(Error e) {
    return EngineError::local(std::move(e));
}

constexpr std::string_view kPasswordMissing = "the password is missing from this device's keyring";
constexpr std::string_view kKeyringUnreadable = "the OS keyring could not be read";
constexpr std::string_view kBastionGone =
    "a bastion on this route was deleted or does not sync; fix the route under Bastions";
constexpr std::string_view kVaultFull = "the sync vault is full: delete items to make room";

struct ReadPassword {
    sync_local::KeyringRead read;
    std::int64_t change_seq = 0;
};
using Passwords = std::map<std::string, ReadPassword, std::less<>>;

// What the builder makes of one mapping.
struct Built {
    enum class Kind { Item, Tombstone, Skip, Fail } kind = Kind::Skip;
    std::optional<LiveItem> live;
    std::string failure;
};

Built fail_with(std::string_view message) {
    return {Built::Kind::Fail, std::nullopt, std::string(message)};
}
Built tombstone() {
    return {Built::Kind::Tombstone, std::nullopt, {}};
}
Built skip() {
    return {};
}
Built item_of(LiveItem live) {
    return {Built::Kind::Item, std::move(live), {}};
}

// The password read for the item, or the build's refusal.
std::optional<Built> password_refusal(const Passwords& passwords, const std::string& id,
                                      const ReadPassword** out) {
    auto at = passwords.find(id);
    if (at == passwords.end()) return skip();
    if (at->second.read.state == sync_local::KeyringRead::State::Missing)
        return fail_with(kPasswordMissing);
    if (at->second.read.state == sync_local::KeyringRead::State::Unreadable)
        return fail_with(kKeyringUnreadable);
    *out = &at->second;
    return std::nullopt;
}

Result<Built> build(sqlite::Connection& c, const sync_store::Mapping& m,
                    const Passwords& passwords) {
    const std::string& id = *m.local_id;
    switch (m.kind) {
        case ItemKind::SshKey: {
            const std::filesystem::path path(id);
            auto text = sync_keys::read_key_file(path);
            if (!text) return skip();
            std::string name = utf8::to_lossy(path.filename().string());
            if (name.empty()) name = "key";
            auto pub = sync_keys::read_public_key(path);
            SshKeyData data{name, std::string(text->data(), text->size()), pub};
            vault_crypto::wipe(text->data(), text->size());
            auto fp = sync_keys::fingerprint(data.private_key, pub);
            return item_of(sync_local::live_item(std::move(data), std::move(fp)));
        }
        case ItemKind::Identity: {
            auto ident = KLV_TRY(identities::get(c, id));
            if (!ident) return tombstone();
            IdentityData data{ident->name, ident->username, ident->auth_type, std::nullopt,
                              std::nullopt};
            if (ident->private_key_path && !ident->private_key_path->empty())
                data.key = KLV_TRY(sync_local::key_ref(c, *ident->private_key_path));
            if (ident->auth_type == "password") {
                const ReadPassword* read = nullptr;
                if (auto refusal = password_refusal(passwords, m.item_id, &read)) return *refusal;
                data.password = std::string(read->read.password.view());
            }
            return item_of(sync_local::live_item(std::move(data), ident->updated_at));
        }
        case ItemKind::Server: {
            auto live = KLV_TRY(sync_local::export_server(c, id));
            if (!live) return tombstone();
            return item_of(std::move(*live));
        }
        case ItemKind::Credential: {
            auto server = KLV_TRY(sync_local::server_item_id(c, id));
            if (!server || !KLV_TRY(sync_local::still_has_credential(c, id))) return tombstone();
            const ReadPassword* read = nullptr;
            if (auto refusal = password_refusal(passwords, m.item_id, &read)) return *refusal;
            auto version = KLV_TRY(database::credential_version(c, id));
            return item_of(sync_local::live_item(
                CredentialData{*server, std::string(read->read.password.view())},
                version.value_or("")));
        }
        case ItemKind::JumpHost: {
            auto jump = KLV_TRY(jump_host::get(c, id));
            auto server = KLV_TRY(sync_local::server_item_id(c, id));
            if (!jump || !server) return tombstone();
            auto stamp = KLV_TRY(sync_local::updated_at(c, sync_local::UpdatedRow::JumpHost, id));
            auto key = KLV_TRY(sync_local::key_ref(c, jump->private_key_path));
            return item_of(sync_local::live_item(
                JumpHostData{*server, jump->host, jump->port, jump->username, std::move(key)},
                stamp.value_or("")));
        }
        case ItemKind::ServerRoute: {
            auto hops = KLV_TRY(route::hop_ids(c, id));
            auto server = KLV_TRY(sync_local::server_item_id(c, id));
            if (hops.empty() || !server) return tombstone();
            RouteData data{*server, {}};
            for (const auto& hop : hops) {
                auto hop_item = KLV_TRY(sync_local::server_item_id(c, hop));
                if (!hop_item) return fail_with(kBastionGone);
                data.hops.push_back(std::move(*hop_item));
            }
            auto stamp = KLV_TRY(sync_local::route_updated_at(c, id));
            return item_of(sync_local::live_item(std::move(data), stamp.value_or("")));
        }
        case ItemKind::Snippet: {
            auto live = KLV_TRY(sync_local::export_snippet(c, id));
            if (!live) return tombstone();
            return item_of(std::move(*live));
        }
        case ItemKind::Runbook: {
            auto live = KLV_TRY(sync_local::export_runbook(c, id));
            if (!live) return tombstone();
            return item_of(std::move(*live));
        }
    }
    return skip();
}

EngineResult<std::vector<Outgoing>> build_outgoing(sqlite::Connection& c, const Keys& keys,
                                                   const Passwords& passwords) {
    const auto gate = sync_capabilities::load(c);
    auto dirty = sync_store::dirty_items(c);
    if (!dirty) return std::unexpected(local(std::move(dirty.error())));
    std::vector<Outgoing> out;
    for (const auto& m : *dirty) {
        if ((m.kind == ItemKind::Identity && !gate.shared) ||
            (m.kind == ItemKind::ServerRoute && !gate.routes) || m.pending)
            continue;
        Built b = tombstone();
        if (!m.deleted && m.local_id) {
            auto built = build(c, m, passwords);
            if (!built) {
                // An export that cannot read its row records the reason and goes on.
                if (auto st = sync_store::record_failure(c, m.item_id, built.error().display());
                    !st)
                    return std::unexpected(local(std::move(st.error())));
                continue;
            }
            b = std::move(*built);
        }
        if (b.kind == Built::Kind::Skip) continue;
        if (b.kind == Built::Kind::Fail) {
            if (auto st = sync_store::record_failure(c, m.item_id, b.failure); !st)
                return std::unexpected(local(std::move(st.error())));
            continue;
        }
        if (b.kind == Built::Kind::Tombstone) {
            if (!m.deleted)
                if (auto st = sync_store::mark_local_deleted(c, m.item_id); !st)
                    return std::unexpected(local(std::move(st.error())));
            if (m.revision == 0) continue;
        }
        auto again = sync_store::mapping(c, m.item_id);
        if (!again) return std::unexpected(local(std::move(again.error())));
        const sync_store::Mapping& now = *again ? **again : m;
        Outgoing o;
        o.item_id = m.item_id;
        o.kind = m.kind;
        o.deleted = b.kind == Built::Kind::Tombstone;
        o.base_revision = now.revision;
        o.key_epoch = keys.binding.key_epoch;
        o.seq = !now.seq                                                ? 1
                : *now.seq == std::numeric_limits<std::uint64_t>::max() ? *now.seq
                                                                        : *now.seq + 1;
        o.change_seq = now.change_seq;
        if (m.kind == ItemKind::Identity || m.kind == ItemKind::Credential)
            if (auto at = passwords.find(m.item_id); at != passwords.end())
                o.change_seq = at->second.change_seq;
        ItemPlaintext plain;
        plain.kind = m.kind;
        std::uint8_t v = 1;
        if (b.live) {
            plain = std::move(b.live->item);
            v = sync_local::item_version(plain);
            o.local_updated_at = b.live->updated_at;
        }
        vault_crypto::SecretString text;
        sync_items::write_plaintext(plain, v, text);
        if (plain.data) sync_items::wipe(*plain.data);
        auto sealed = vault_crypto::item::seal_item(
            keys.vault_key.span(), keys.binding.vault_id, o.item_id, o.key_epoch, o.seq,
            vault_crypto::ByteView(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   text.size()));
        vault_crypto::wipe(text.data(), text.size());
        if (!sealed) {
            if (sealed.error() == vault_crypto::VaultCryptoError::ItemTooLarge) {
                if (auto st = sync_store::record_failure(c, m.item_id, "too large to sync"); !st)
                    return std::unexpected(local(std::move(st.error())));
                continue;
            }
            return std::unexpected(EngineError::stopped("an item could not be encrypted"));
        }
        o.sealed = std::move(*sealed);
        o.ciphertext = sync_client::encode(o.sealed);
        out.push_back(std::move(o));
    }
    return out;
}

sync_client::PushItem push_item(const Outgoing& o) {
    return {o.item_id, o.base_revision, o.key_epoch, o.ciphertext, o.deleted};
}

EngineStatus record_vault_full(Device& device, const std::vector<sync_client::PushItem>& items,
                               SyncReport& report) {
    return device.with_db([&](sqlite::Connection& c) -> EngineStatus {
        auto tx = sqlite::Transaction::begin(c);
        if (!tx) return std::unexpected(local(std::move(tx.error())));
        for (const auto& item : items) {
            if (auto st = sync_store::record_failure(c, item.item_id, kVaultFull); !st)
                return std::unexpected(local(std::move(st.error())));
            ++report.failed;
        }
        if (auto st = tx->commit(); !st) return std::unexpected(local(std::move(st.error())));
        return {};
    });
}

}  // namespace

EngineResult<std::uint64_t> record_outcomes(sqlite::Connection& c,
                                            const std::map<std::string, Outgoing>& pushed,
                                            const std::vector<sync_client::ItemOutcome>& outcomes,
                                            SyncReport& report) {
    auto tx = sqlite::Transaction::begin(c);
    if (!tx) return std::unexpected(local(std::move(tx.error())));
    std::optional<std::vector<sync_store::ItemFailure>> failures;
    std::uint64_t count = 0;
    std::uint64_t recorded = 0;
    for (const auto& outcome : outcomes) {
        auto at = pushed.find(outcome.item_id);
        if (at == pushed.end()) continue;
        const Outgoing& o = at->second;
        if (outcome.status == "ok") {
            if (!outcome.revision || *outcome.revision <= o.base_revision)
                return std::unexpected(
                    EngineError::sync(SyncError::unexpected("unexpected batch outcome")));
            if (*outcome.revision >
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return std::unexpected(local(Error("revision out of range")));
            auto q = c.prepare(
                "UPDATE sync_items SET revision = MAX(revision, ?2), dirty = CASE WHEN "
                "change_seq = ?3 THEN 0 ELSE dirty END, local_updated_at = COALESCE(?4, "
                "local_updated_at), updated_at = ?5 WHERE item_id = ?1");
            if (!q) return std::unexpected(local(std::move(q.error())));
            Status st = q->bind(1, o.item_id);
            if (st) st = q->bind(2, static_cast<std::int64_t>(*outcome.revision));
            if (st) st = q->bind(3, o.change_seq);
            if (st) st = q->bind(4, o.local_updated_at);
            if (st) st = q->bind(5, time::store_now());
            if (st) st = q->run();
            if (st) st = sync_store::raise_seq(c, o.item_id, o.seq);
            if (st && o.kind == ItemKind::SshKey && !o.deleted)
                st = sync_store::set_ciphertext(c, o.item_id, o.sealed);
            if (!st) return std::unexpected(local(std::move(st.error())));
            if (o.kind == ItemKind::Identity && o.base_revision == 0 && !o.deleted) {
                auto m = sync_store::mapping(c, o.item_id);
                if (!m) return std::unexpected(local(std::move(m.error())));
                if (*m && (*m)->local_id) {
                    auto users = c.prepare("SELECT id FROM servers WHERE identity_id = ?1");
                    if (!users) return std::unexpected(local(std::move(users.error())));
                    if (auto b = users->bind(1, *(*m)->local_id); !b)
                        return std::unexpected(local(std::move(b.error())));
                    std::vector<std::string> ids;
                    for (;;) {
                        auto more = users->step();
                        if (!more) return std::unexpected(local(std::move(more.error())));
                        if (!*more) break;
                        auto id = users->row().text("id");
                        if (!id) return std::unexpected(local(std::move(id.error())));
                        ids.push_back(std::move(*id));
                    }
                    bool marked = false;
                    for (const auto& id : ids) {
                        auto r = sync_store::mark_dirty(c, ItemKind::Server, id);
                        if (!r) return std::unexpected(local(std::move(r.error())));
                        marked = marked || *r;
                    }
                    if (marked) ++count;
                }
            }
            if (auto cl = sync_store::clear_failure(c, o.item_id); !cl)
                return std::unexpected(local(std::move(cl.error())));
            ++report.pushed;
        } else if (outcome.status == "revision_conflict") {
            ++report.conflicts;
            if (!failures) {
                auto f = sync_store::failures(c);
                if (!f) return std::unexpected(local(std::move(f.error())));
                failures = std::move(*f);
            }
            const bool listed = std::any_of(failures->begin(), failures->end(),
                                            [&](const auto& f) { return f.item_id == o.item_id; });
            if (!listed) ++count;
        } else if (outcome.status == "key_epoch_conflict") {
            return std::unexpected(EngineError::key_epoch(outcome.current_key_epoch.value_or(0)));
        } else {
            return std::unexpected(
                EngineError::sync(SyncError::unexpected("unexpected batch outcome")));
        }
        testing::pause_at("outcome recorded", ++recorded);
    }
    if (auto st = tx->commit(); !st) return std::unexpected(local(std::move(st.error())));
    return count;
}

EngineResult<std::uint64_t> push(Device& device, const Session& session, const Keys& keys,
                                 SyncReport& report) {
    // 1. The passwords to read, read without the lock.
    auto wanted = device.with_db(
        [](sqlite::Connection& c)
            -> Result<std::vector<std::tuple<std::string, std::string, std::int64_t>>> {
            std::vector<std::tuple<std::string, std::string, std::int64_t>> out;
            for (const auto& m : KLV_TRY(sync_store::dirty_items(c))) {
                if (!m.local_id || m.pending) continue;
                if (m.kind == ItemKind::Identity)
                    out.emplace_back(m.item_id, "identity::" + *m.local_id, m.change_seq);
                else if (m.kind == ItemKind::Credential)
                    out.emplace_back(m.item_id, KLV_TRY(sync_local::password_entry(c, *m.local_id)),
                                     m.change_seq);
            }
            return out;
        });
    if (!wanted) return std::unexpected(local(std::move(wanted.error())));
    Passwords passwords;
    for (const auto& [item, entry, change_seq] : *wanted) {
        ReadPassword r;
        r.change_seq = change_seq;
        auto got = device.secrets.get(entry);
        if (!got) {
            r.read.state = sync_local::KeyringRead::State::Unreadable;
        } else if (!*got) {
            r.read.state = sync_local::KeyringRead::State::Missing;
        } else {
            r.read.state = sync_local::KeyringRead::State::Present;
            r.read.password = sync_local::HeldSecret(**got);
            vault_crypto::wipe((*got)->data(), (*got)->size());
        }
        passwords.insert_or_assign(item, std::move(r));
    }
    // 2. The items, in one transaction under the lock.
    auto built = device.with_db([&](sqlite::Connection& c) -> EngineResult<std::vector<Outgoing>> {
        auto tx = sqlite::Transaction::begin(c);
        if (!tx) return std::unexpected(local(std::move(tx.error())));
        auto items = build_outgoing(c, keys, passwords);
        if (!items) return items;
        if (auto st = tx->commit(); !st) return std::unexpected(local(std::move(st.error())));
        return items;
    });
    passwords.clear();
    if (!built) return std::unexpected(built.error());
    if (built->empty()) return 0;
    std::stable_sort(built->begin(), built->end(), [](const Outgoing& a, const Outgoing& b) {
        return std::pair(!a.deleted, static_cast<int>(a.kind)) <
               std::pair(!b.deleted, static_cast<int>(b.kind));
    });
    std::vector<sync_client::PushItem> items;
    std::map<std::string, Outgoing> by_id;
    for (auto& o : *built) {
        items.push_back(push_item(o));
        by_id.emplace(o.item_id, std::move(o));
    }
    built->clear();
    const auto& vault = keys.binding.vault_id;
    auto send = [&](const std::vector<sync_client::PushItem>& batch)
        -> std::expected<std::uint64_t, std::optional<EngineError>> {
        auto outcomes = session.client.push_batch(vault, batch);
        if (!outcomes) {
            if (outcomes.error().kind == SyncError::Kind::VaultFull)
                return std::unexpected(std::nullopt);
            return std::unexpected(EngineError::sync(std::move(outcomes.error())));
        }
        testing::pause_at("batch stored");
        auto n = device.with_db(
            [&](sqlite::Connection& c) { return record_outcomes(c, by_id, *outcomes, report); });
        if (!n) return std::unexpected(n.error());
        return *n;
    };
    bool vault_full = false;
    std::uint64_t count = 0;
    for (auto& batch : sync_client::batches(std::move(items))) {
        if (vault_full) {
            std::vector<sync_client::PushItem> live, dead;
            for (auto& i : batch)
                (i.deleted ? dead : live).push_back(std::move(i));
            if (!live.empty())
                if (auto st = record_vault_full(device, live, report); !st)
                    return std::unexpected(st.error());
            batch = std::move(dead);
            if (batch.empty()) continue;
        }
        auto sent = send(batch);
        if (sent) {
            count += *sent;
            continue;
        }
        if (sent.error()) return std::unexpected(std::move(*sent.error()));
        // The vault is full: deletions first, as one batch, then each other item alone.
        std::vector<sync_client::PushItem> dead, live;
        for (auto& i : batch)
            (i.deleted ? dead : live).push_back(std::move(i));
        if (!dead.empty()) {
            auto d = send(dead);
            if (!d) {
                if (d.error()) return std::unexpected(std::move(*d.error()));
                return std::unexpected(
                    EngineError::sync(SyncError::of(SyncError::Kind::VaultFull)));
            }
            count += *d;
        }
        for (auto& i : live) {
            if (vault_full) {
                if (auto st = record_vault_full(device, {i}, report); !st)
                    return std::unexpected(st.error());
                continue;
            }
            auto one = send({i});
            if (one) {
                count += *one;
                continue;
            }
            if (one.error()) return std::unexpected(std::move(*one.error()));
            vault_full = true;
            if (auto st = record_vault_full(device, {i}, report); !st)
                return std::unexpected(st.error());
        }
    }
    return count;
}

}  // namespace klv::sync_engine
