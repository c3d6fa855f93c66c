#include "team/sync/keys.hpp"

#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <utility>

#include "base/time.hpp"
#include "base/uuid.hpp"
#include "sync/client/sync_client.hpp"
#include "sync/store/sync_store.hpp"
#include "team/store/pins.hpp"
#include "team/sync/ahead.hpp"
#include "vault_crypto/item.hpp"

namespace klv::team_sync {

TeamResult<const std::vector<MemberAccountKey>*> KeyDirectory::org_keys(const TeamApi& api,
                                                                        std::string_view org_id) {
    if (auto it = orgs_.find(org_id); it != orgs_.end()) return &it->second;
    // The id goes into a request path: only its canonical UUID form does.
    auto org = uuid::canonical(org_id);
    if (!org) return std::unexpected(TeamError::stopped(std::string(kNotUuidText)));
    auto reply = api.org("GET", "/v1/orgs/" + *org + "/account-keys", std::nullopt);
    if (!reply) return std::unexpected(TeamError::org(std::move(reply.error())));
    std::vector<MemberAccountKey> list;
    for (auto& member : read_member_account_keys(*reply)) {
        // Members are compared by id: an entry whose id is not a UUID names nobody.
        auto id = uuid::canonical(member.user_id);
        if (!id) continue;
        member.user_id = std::move(*id);
        list.push_back(std::move(member));
    }
    auto& stored = orgs_[std::string(org_id)];
    stored = std::move(list);
    return &stored;
}

TeamResult<team_store::PinnedKey> KeyDirectory::seen(TeamSession& session, std::string_view org_id,
                                                     std::string_view user_id) {
    if (user_id == session.user_id) {
        team_store::PinnedKey own{};
        std::copy(session.key_pair.public_key.begin(), session.key_pair.public_key.end(),
                  own.begin());
        return own;
    }
    auto members = org_keys(session.client, org_id);
    if (!members) return std::unexpected(std::move(members.error()));
    std::optional<std::string> published;
    for (const auto& m : **members) {
        if (m.user_id == user_id) {
            published = m.public_key;
            break;
        }
    }
    if (!published) {
        auto pinned = session.with_db(
            [&](sqlite::Connection& c) { return team_store::pinned_key(c, user_id); });
        if (!pinned) return std::unexpected(TeamError::database(std::move(pinned.error())));
        if (!*pinned)
            return std::unexpected(
                TeamError::stopped("no account key is known for " + std::string(user_id)));
        return **pinned;
    }
    auto trusted = session.with_db(
        [&](sqlite::Connection& c) { return team_store::trust_key(c, user_id, *published); });
    if (!trusted) return std::unexpected(TeamError::pin(std::move(trusted.error())));
    return *trusted;
}

TeamResult<team_store::PinnedKey> KeyDirectory::trusted(TeamSession& session,
                                                        std::string_view org_id,
                                                        std::string_view user_id) {
    auto key = seen(session, org_id, user_id);
    if (!key || user_id == session.user_id) return key;
    // The pin is read again: the key that passed must be the one a user verified. A different
    // key offered meanwhile (a pending change) is refused on its own and takes nothing from the
    // verified one, which the service may well publish again.
    auto verified = session.with_db([&](sqlite::Connection& c) -> Result<bool> {
        auto p = team_store::pin(c, user_id);
        if (!p) return std::unexpected(std::move(p.error()));
        if (!*p || !(*p)->verified_at) return false;
        auto pinned = team_store::decode_key((*p)->public_key);
        return pinned && *pinned == *key;
    });
    if (!verified) return std::unexpected(TeamError::database(std::move(verified.error())));
    if (!*verified)
        return std::unexpected(
            TeamError::pin(team_store::PinError::unverified(std::string(user_id))));
    return key;
}

TeamResult<std::optional<Outgoing>> seal_row(const OpenVault& vault,
                                             const team_store::TeamItemRow& row,
                                             std::uint32_t key_epoch) {
    if (!row.body) return std::optional<Outgoing>();
    auto key = vault.keys.find(key_epoch);
    if (key == vault.keys.end())
        return std::unexpected(TeamError::stopped("no key for the vault's write epoch"));
    const std::uint64_t seq = row.seq + 1;
    auto sealed = vault_crypto::item::seal_item(key->second, vault.record.id, row.item_id,
                                                key_epoch, seq, vault_crypto::bytes_of(*row.body));
    if (!sealed) return std::unexpected(TeamError::stopped("an item could not be encrypted"));
    return std::optional<Outgoing>(Outgoing{row.item_id, sync_client::encode(*sealed), row.revision,
                                            key_epoch, row.deleted, *row.body, seq});
}

namespace {

constexpr auto kMaxStored = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Status record_outcomes(sqlite::Connection& c, std::string_view vault_id,
                       const std::vector<sync_client::ItemOutcome>& outcomes,
                       const std::map<std::string, const Outgoing*>& sent,
                       std::uint64_t& accepted) {
    auto stmt = c.prepare(
        "UPDATE team_vault_items SET revision = ?3, seq = ?4, key_epoch = ?5, "
        "dirty = CASE WHEN body IS ?6 THEN 0 ELSE dirty END, failure = NULL, updated_at = ?7 "
        "WHERE vault_id = ?1 AND item_id = ?2");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    const std::string now = time::store_now();
    for (const auto& outcome : outcomes) {
        auto it = sent.find(outcome.item_id);
        if (it == sent.end() || outcome.status != "ok" || !outcome.revision) continue;
        const Outgoing& out = *it->second;
        if (*outcome.revision > kMaxStored || out.seq > kMaxStored)
            return fail("a pushed item's revision or sequence number is out of range");
        if (auto r = stmt->reset(); !r) return r;
        for (auto st : {stmt->bind(1, vault_id), stmt->bind(2, out.item_id),
                        stmt->bind(3, static_cast<std::int64_t>(*outcome.revision)),
                        stmt->bind(4, static_cast<std::int64_t>(out.seq)),
                        stmt->bind(5, static_cast<std::int64_t>(out.key_epoch)),
                        stmt->bind(6, out.body), stmt->bind(7, now)})
            if (!st) return st;
        auto stepped = stmt->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        ++accepted;
    }
    return {};
}

}  // namespace

TeamResult<std::uint64_t> send(TeamSession& session, const OpenVault& vault,
                               std::vector<Outgoing> items) {
    std::vector<sync_client::PushItem> push;
    push.reserve(items.size());
    std::map<std::string, const Outgoing*> sent;
    // The ciphertexts move into the request bodies: recording an outcome needs only the rest.
    for (auto& item : items) {
        push.push_back(sync_client::PushItem{item.item_id, item.base_revision, item.key_epoch,
                                             std::move(item.ciphertext), item.deleted});
        sent[item.item_id] = &item;
    }
    std::uint64_t accepted = 0;
    const auto batches = sync_client::batches(std::move(push));
    // The batch after the one whose outcomes are being recorded, sent meanwhile; declared after
    // everything its request reads, so that it is waited for before they go. A record that
    // fails after it was sent leaves its items dirty, as a power cut would (below).
    using BatchReply = std::expected<std::vector<sync_client::ItemOutcome>, SyncError>;
    RequestsAhead<BatchReply> ahead;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        auto early = ahead.take();
        auto outcomes =
            early ? std::move(*early) : session.client.push_batch(vault.record.id, batches[i]);
        if (!outcomes) return std::unexpected(TeamError::sync(std::move(outcomes.error())));
        if (i + 1 < batches.size())
            ahead.send([&client = session.client, &id = vault.record.id, &next = batches[i + 1]] {
                return client.push_batch(id, next);
            });
        // One transaction per batch: the outcomes are kept whole, with one write to disk.
        // What the service took: a power cut that lost the record of it leaves the items dirty,
        // and the next pull stores the service's copies over them.
        auto recorded = session.with_db([&](sqlite::Connection& c) -> Status {
            const sync_store::ServiceHeldCommits held(c);
            if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return st;
            const std::uint64_t before = accepted;
            auto st = record_outcomes(c, vault.record.id, *outcomes, sent, accepted);
            if (st) st = c.exec("COMMIT");
            if (!st) {
                (void)c.exec("ROLLBACK");
                accepted = before;
            }
            return st;
        });
        if (!recorded) return std::unexpected(TeamError::database(std::move(recorded.error())));
    }
    return accepted;
}

}  // namespace klv::team_sync
