#include "team/sync/vault_sync.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <expected>
#include <limits>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/app_info.hpp"
#include "base/base64.hpp"
#include "base/threads.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "os/process_group.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/store/sync_store.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/ahead.hpp"
#include "team/sync/notes.hpp"
#include "team/sync/permissions.hpp"
#include "team/sync/vaults.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::team_sync {

std::string version_tag() {
    return " [" + std::string(app_info::kVersion) + "]";
}

namespace {

// The vault's state row as the opened record says: its key epoch, this account's sealed key and
// its sealer, and the next key while a rotation runs.
TeamResult<void> store_state(TeamSession& session, const OpenVault& vault) {
    const auto& team = *vault.record.team;
    team_store::TeamVault row;
    row.vault_id = vault.record.id;
    row.org_id = vault.org_id;
    row.purpose = team.purpose;
    row.subject_user_id = team.subject_user_id;
    row.role = team.role;
    row.key_epoch = vault.record.key_epoch;
    row.sealed_vault_key = vault.record.wrapped_vault_key;
    row.sealed_by_user_id = vault.record.sealed_by_user_id;
    row.next_sealed_vault_key = team.next_wrapped_vault_key;
    row.next_sealed_by_user_id = team.next_sealed_by_user_id;
    auto stored =
        session.with_db([&](sqlite::Connection& c) { return team_store::upsert_vault(c, row); });
    if (!stored) return std::unexpected(TeamError::database(std::move(stored.error())));
    return {};
}

}  // namespace

TeamResult<OpenVault> open_team_vault(TeamSession& session, KeyDirectory& directory,
                                      const sync_client::VaultRecord& vault) {
    if (!vault.team) return std::unexpected(TeamError::stopped("not a team vault"));
    const auto& team = *vault.team;
    auto vault_id = uuid::canonical(vault.id);
    if (!vault_id) return std::unexpected(TeamError::stopped("a team vault id is not a UUID"));
    // Both ids reach request paths or the pins: only their canonical UUID forms do.
    auto org_id = uuid::canonical(team.org_id);
    auto sealer = uuid::canonical(vault.sealed_by_user_id);
    if (!org_id || !sealer) return std::unexpected(TeamError::stopped(std::string(kNotUuidText)));

    OpenVault open;
    open.record = vault;
    open.record.id = *vault_id;
    open.org_id = *org_id;
    open.purpose = team.purpose;
    open.role = team.role;

    auto sealer_key = directory.trusted(session, *org_id, *sealer);
    if (!sealer_key) return std::unexpected(std::move(sealer_key.error()));
    auto key = open_with(session.key_pair, *sealer_key, *vault_id, session.user_id, *sealer,
                         vault.wrapped_key_epoch, vault.wrapped_vault_key);
    if (!key) return std::unexpected(std::move(key.error()));
    open.keys.insert_or_assign(vault.wrapped_key_epoch, std::move(*key));

    if (team.next_wrapped_vault_key && team.rekey_from_epoch && team.next_sealed_by_user_id) {
        auto next_sealer = uuid::canonical(*team.next_sealed_by_user_id);
        if (!next_sealer) return std::unexpected(TeamError::stopped(std::string(kNotUuidText)));
        auto next_key = directory.trusted(session, *org_id, *next_sealer);
        if (!next_key) return std::unexpected(std::move(next_key.error()));
        auto next = open_with(session.key_pair, *next_key, *vault_id, session.user_id, *next_sealer,
                              vault.key_epoch, *team.next_wrapped_vault_key);
        if (!next) return std::unexpected(std::move(next.error()));
        open.keys.insert_or_assign(vault.key_epoch, std::move(*next));
    }

    open.record.sealed_by_user_id = *sealer;
    if (auto stored = store_state(session, open); !stored) return std::unexpected(stored.error());
    return open;
}

namespace {

// What a stored row said before a pulled change replaced it, for the note reconciliation.
std::optional<team_items::ServerNoteData> reconciled_note(const OpenVault& vault,
                                                          const team_store::TeamItemRow& stored,
                                                          const team_items::TeamItem& incoming) {
    if (!stored.dirty || vault.role != "writer" || stored.kind != "server_note" || !stored.body)
        return std::nullopt;
    auto local_item = team_items::TeamItem::from_json(*stored.body);
    if (!local_item) return std::nullopt;
    const auto* local = local_item->get<team_items::ServerNoteData>();
    const auto* remote = incoming.get<team_items::ServerNoteData>();
    if (!local || !remote) return std::nullopt;
    if (vault.purpose == "access" && team_notes::agreed(*local)) return std::nullopt;
    if (local->text == remote->text) return std::nullopt;
    const auto h = team_notes::text_hash(remote->text);
    const std::string merged =
        local->parent == h ? local->text : team_notes::conflict_text(*local, *remote);
    team_items::ServerNoteData out;
    out.server_ref = local->server_ref;
    out.edited_by = local->edited_by;
    out.text = merged;
    out.edited_at = merged == local->text ? local->edited_at
                                          : fmt::format("{:%Y-%m-%dT%H:%M:%S}Z",
                                                        std::chrono::floor<std::chrono::seconds>(
                                                            std::chrono::system_clock::now()));
    out.base = vault.purpose == "inventory" ? team_notes::text_hash(merged) : remote->base;
    out.parent = h;
    return out;
}

Status refuse(sqlite::Connection& c, const OpenVault& vault, std::string_view item_id,
              std::string_view reason, TeamReport& report) {
    ++report.failures;
    const std::string text =
        sync_store::first_chars(redaction::redact(reason), 256) + version_tag();
    auto stmt = c.prepare(
        "INSERT INTO team_vault_items (vault_id, item_id, kind, failure, updated_at) "
        "VALUES (?1, ?2, 'unknown', ?3, ?4) ON CONFLICT (vault_id, item_id) DO UPDATE SET "
        "failure = excluded.failure, updated_at = excluded.updated_at");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (auto st : {stmt->bind(1, vault.record.id), stmt->bind(2, item_id), stmt->bind(3, text),
                    stmt->bind(4, time::store_now())})
        if (!st) return st;
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    return {};
}

// A change opened and checked as far as it can be without the stored row, before the page's
// transaction, so that the database lock is held only for the page's reads and writes.
struct Opened {
    std::optional<std::string> item_id;  // canonical; none: not a UUID in canonical form
    // A refusal found before the write sequence could be compared with the stored one, and one
    // found after it; the stored row decides which comes first.
    std::optional<std::string> early_refusal, late_refusal;
    std::uint64_t sequence = 0;
    std::optional<team_items::TeamItem> item;
    std::string body;
};

Opened open_change(const OpenVault& vault, const sync_client::Change& change) {
    Opened out;
    auto item_id = uuid::canonical(change.item_id);
    // Only the canonical form is a row key; anything else is stored under its own text.
    if (!item_id || *item_id != change.item_id) return out;
    out.item_id = std::move(item_id);
    auto key = vault.keys.find(change.key_epoch);
    if (key == vault.keys.end()) {
        out.early_refusal = "encrypted under a key epoch this device does not hold";
        return out;
    }
    auto opened = vault_crypto::item::open_item(key->second, vault.record.id, *out.item_id,
                                                change.key_epoch, change.ciphertext);
    if (!opened) {
        out.early_refusal = "decryption failed";
        return out;
    }
    if (!opened->sequence) {
        out.early_refusal = "refused: an item without a write sequence number";
        return out;
    }
    out.sequence = *opened->sequence;
    const std::string_view plain(reinterpret_cast<const char*>(opened->data.data()),
                                 opened->data.size());
    auto item = team_items::TeamItem::from_json(plain);
    if (!item) {
        out.late_refusal = "unreadable item";
        return out;
    }
    if (!team_items::allowed_in(item->kind, vault.purpose)) {
        out.late_refusal = fmt::format("a {} item does not belong in a {} vault",
                                       team_items::type_name(item->kind), vault.purpose);
        return out;
    }
    if (item->is_tombstone() != change.deleted) {
        out.late_refusal = "deleted flag does not match the item";
        return out;
    }
    auto body = item->to_json();
    if (!body) {
        out.late_refusal = "unreadable item";
        return out;
    }
    out.body = std::move(*body);
    out.item = std::move(*item);
    return out;
}

// One opened change inside the page's transaction; true when it was stored.
Result<bool> receive(sqlite::Connection& c, team_store::PulledItems& rows, const OpenVault& vault,
                     const sync_client::Change& change, Opened& opened, TeamReport& report) {
    ++report.pulled;
    if (!opened.item_id) {
        if (!refuse(c, vault, change.item_id, "an item id is not a UUID", report))
            return fail("could not record a refused change");
        return false;
    }
    const std::string& item_id = *opened.item_id;
    auto stored = rows.item(vault.record.id, item_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && (*stored)->revision >= change.revision) return false;
    auto reject = [&](std::string_view why) -> Result<bool> {
        auto st = refuse(c, vault, item_id, why, report);
        if (!st) return std::unexpected(std::move(st.error()));
        return false;
    };
    if (opened.early_refusal) return reject(*opened.early_refusal);
    if (*stored && opened.sequence <= (*stored)->seq)
        return reject("refused: the server sent an older version of this item again");
    if (opened.late_refusal) return reject(*opened.late_refusal);

    std::optional<team_items::ServerNoteData> note;
    if (*stored) note = reconciled_note(vault, **stored, *opened.item);
    team_store::RemoteItem remote{vault.record.id,
                                  item_id,
                                  std::string(team_items::type_name(opened.item->kind)),
                                  change.revision,
                                  opened.sequence,
                                  change.key_epoch,
                                  change.deleted,
                                  std::move(opened.body)};
    if (auto st = rows.store_remote(remote); !st) return std::unexpected(std::move(st.error()));
    if (note) {
        auto note_body = team_items::TeamItem::live(*note).to_json();
        if (!note_body) return std::unexpected(std::move(note_body.error()));
        if (auto st = team_store::write_local(c, vault.record.id, item_id, "server_note", false,
                                              *note_body);
            !st)
            return std::unexpected(std::move(st.error()));
    }
    return true;
}

// Rows refused by another version of the application get this version's tag and the feed is
// read again from the start, once per version.
Status retry_other_versions(sqlite::Connection& c, std::string_view vault_id) {
    const std::string tag = version_tag();
    auto stmt = c.prepare(
        "UPDATE team_vault_items SET failure = failure || ?2 WHERE vault_id = ?1 AND "
        "kind = 'unknown' AND failure IS NOT NULL AND "
        "(length(failure) < length(?2) OR substr(failure, -length(?2)) <> ?2)");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (auto st : {stmt->bind(1, vault_id), stmt->bind(2, tag)})
        if (!st) return st;
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    auto changed = c.query_int64("SELECT changes()");
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return {};
    auto reset =
        c.prepare("UPDATE team_vault_state SET cursor = 0, updated_at = ?2 WHERE vault_id = ?1");
    if (!reset) return std::unexpected(std::move(reset.error()));
    for (auto st : {reset->bind(1, vault_id), reset->bind(2, time::store_now())})
        if (!st) return st;
    auto done = reset->step();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

Result<std::uint64_t> apply_page(sqlite::Connection& c, const OpenVault& vault,
                                 const sync_client::ChangesPage& page, std::vector<Opened>& opened,
                                 TeamReport& report) {
    // The page and its cursor are the service's: a power cut that took them costs a new read.
    const sync_store::ServiceHeldCommits held(c);
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return std::unexpected(std::move(st.error()));
    auto body = [&]() -> Result<std::uint64_t> {
        std::uint64_t stored = 0;
        auto rows = team_store::PulledItems::prepare(c);
        if (!rows) return std::unexpected(std::move(rows.error()));
        for (std::size_t i = 0; i < page.changes.size(); ++i) {
            auto r = receive(c, *rows, vault, page.changes[i], opened[i], report);
            if (!r) return std::unexpected(std::move(r.error()));
            if (*r) ++stored;
        }
        if (page.next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("cursor out of range");
        // Only changes received justify a move: positions skipped with nothing served would hide
        // the items below them from every later pull.
        if (page.changes.empty()) return stored;
        auto stmt = c.prepare(
            "UPDATE team_vault_state SET cursor = ?2, updated_at = ?3 "
            "WHERE vault_id = ?1 AND cursor < ?2");
        if (!stmt) return std::unexpected(std::move(stmt.error()));
        for (auto st :
             {stmt->bind(1, vault.record.id), stmt->bind(2, static_cast<std::int64_t>(page.next)),
              stmt->bind(3, time::store_now())})
            if (!st) return std::unexpected(std::move(st.error()));
        auto stepped = stmt->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        return stored;
    };
    // The report's counters move with the page only when it commits.
    const TeamReport before = report;
    auto result = body();
    if (result) {
        if (auto st = c.exec("COMMIT"); !st) result = std::unexpected(std::move(st.error()));
    }
    if (!result) {
        (void)c.exec("ROLLBACK");
        report = before;
    }
    return result;
}

}  // namespace

TeamResult<std::uint64_t> pull(TeamSession& session, const OpenVault& vault, TeamReport& report) {
    auto retried = session.with_db(
        [&](sqlite::Connection& c) { return retry_other_versions(c, vault.record.id); });
    if (!retried) return std::unexpected(TeamError::database(std::move(retried.error())));
    std::uint64_t stored = 0;
    const auto deadline = std::chrono::steady_clock::now() + kPullTimeBudget;
    std::set<std::pair<std::string, std::uint64_t>> received;
    // The page after the one being opened and stored, asked for meanwhile; declared after
    // everything its request reads, so that it is waited for before they go.
    using PageReply = std::expected<sync_client::ChangesPage, SyncError>;
    RequestsAhead<PageReply> ahead;
    std::uint64_t ahead_since = 0;
    for (std::size_t pages = 0; pages < kPullPageBudget; ++pages) {
        // Quitting, or the worker stopping, ends the pass as a request cut off by it would.
        if (session.stop_asked())
            return std::unexpected(TeamError::sync(SyncError::of(SyncError::Kind::Offline)));
        if (std::chrono::steady_clock::now() >= deadline) break;
        auto state = session.with_db(
            [&](sqlite::Connection& c) { return team_store::vault(c, vault.record.id); });
        if (!state) return std::unexpected(TeamError::database(std::move(state.error())));
        const std::uint64_t cursor = *state ? (*state)->cursor : 0;
        // The page asked for ahead answers only for the cursor the store now holds.
        auto early = ahead.take();
        if (ahead_since != cursor) early.reset();
        auto page = early ? std::move(*early) : session.client.changes(vault.record.id, cursor);
        if (!page) return std::unexpected(TeamError::sync(std::move(page.error())));
        // A version served at one position only: one seen before in this pull means the feed
        // goes round, and its page justifies no move.
        bool again = false;
        for (const auto& change : page->changes)
            again = !received.emplace(change.item_id, change.revision).second || again;
        if (again) return stored;
        // The next page, while this one is opened and stored: only when this page moves the
        // cursor forward, so the store's cursor after it is the one asked for.
        if (page->has_more && !page->changes.empty() && page->next > cursor &&
            pages + 1 < kPullPageBudget && !session.stop_asked()) {
            ahead_since = page->next;
            ahead.send([&client = session.client, id = vault.record.id, since = page->next] {
                return client.changes(id, since);
            });
        }
        // Opening and checking needs no lock; only the page's reads and writes do.
        std::vector<Opened> opened;
        opened.reserve(page->changes.size());
        for (const auto& change : page->changes)
            opened.push_back(open_change(vault, change));
        auto applied = session.with_db(
            [&](sqlite::Connection& c) { return apply_page(c, vault, *page, opened, report); });
        if (!applied) return std::unexpected(TeamError::database(std::move(applied.error())));
        stored += *applied;
        // The feed is read on by the next pass when it claims more but sent nothing.
        if (!page->has_more || page->changes.empty()) return stored;
    }
    return stored;
}

std::vector<std::string> desired_members(std::string_view purpose,
                                         const std::optional<std::string>& subject_user_id,
                                         const std::vector<MemberAccountKey>& directory) {
    std::set<std::string> out;
    for (const auto& m : directory) {
        const bool admin = m.role == "owner" || m.role == "admin";
        const bool keep =
            purpose == "shared" || (purpose == "inventory" && admin) ||
            (purpose == "access" && (admin || (subject_user_id && m.user_id == *subject_user_id)));
        if (keep) out.insert(m.user_id);
    }
    return {out.begin(), out.end()};
}

namespace {

std::string outsider_text(std::string_view id) {
    return fmt::format(
        "the account service asked to share the vault key with {}, who is not a member it "
        "belongs to",
        id);
}

std::string vault_path(const OpenVault& vault, std::string_view rest) {
    return "/v1/orgs/" + vault.org_id + "/vaults/" + vault.record.id + std::string(rest);
}

// The user ids of the pending list's objects with a string `user_id`, canonical; others none.
std::optional<std::string> pending_id(const nlohmann::json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto id = entry.find("user_id");
    if (id == entry.end() || !id->is_string()) return std::nullopt;
    return uuid::canonical(id->get_ref<const std::string&>());
}

}  // namespace

TeamResult<OpenVault> start_rotation(TeamSession& session, KeyDirectory& directory, OpenVault vault,
                                     const nlohmann::json& pending, TeamReport& report) {
    auto listed = directory.org_keys(session.client, vault.org_id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto subject = vault.record.team ? vault.record.team->subject_user_id : std::nullopt;
    const auto desired = desired_members(vault.purpose, subject, **listed);
    std::set<std::string> waiting;
    if (pending.is_array())
        for (const auto& entry : pending)
            if (auto id = pending_id(entry)) waiting.insert(*id);
    std::vector<std::string> members;
    for (const auto& id : desired)
        if (!waiting.contains(id)) members.push_back(id);

    const std::uint32_t new_epoch = vault.record.key_epoch + 1;
    auto fresh = vault_crypto::random_bytes<32>();
    if (!fresh) return std::unexpected(TeamError::stopped("no randomness"));

    // This account's own copy of the new key, kept for the state row once the rotation finishes.
    std::optional<std::string> own_wrapped;
    for (int attempt = 0; attempt < 2; ++attempt) {
        own_wrapped.reset();
        nlohmann::json sealed = nlohmann::json::array();
        for (const auto& member : members) {
            auto key = directory.trusted(session, vault.org_id, member);
            if (!key) {
                const auto* pin = key.error().pin_error();
                if (pin && pin->kind() == team_store::PinError::Kind::Changed) {
                    report.key_alerts.push_back(member);
                    return std::unexpected(TeamError::stopped(
                        "the account key of " + member + " changed; the vault was not rotated"));
                }
                // The new key goes to nobody this device's user has not verified: the member
                // waits, and the service may refuse a rotation that leaves them out.
                if (pin && pin->kind() == team_store::PinError::Kind::Unverified) {
                    report.unverified.push_back(member);
                    continue;
                }
                return std::unexpected(std::move(key.error()));
            }
            auto wrapped = seal_to(session.key_pair, *key, session.user_id, vault.record.id, member,
                                   new_epoch, *fresh);
            if (!wrapped) return std::unexpected(std::move(wrapped.error()));
            if (member == session.user_id) own_wrapped = *wrapped;
            sealed.push_back({{"user_id", member}, {"wrapped_vault_key", *wrapped}});
        }
        nlohmann::json body = {{"members", sealed}, {"new_epoch", new_epoch}};
        auto reply = session.client.org_request("POST", vault_path(vault, "/rekey/start"), body);
        if (reply) break;
        if (attempt == 1 || reply.error().code != "rekey_members_mismatch")
            return std::unexpected(TeamError::org(std::move(reply.error())));
        // The service may name fewer members than this device would (one that waits for the old
        // key), never one the vault does not belong to.
        std::vector<std::string> named;
        const auto& err = reply.error().body;
        if (err.is_object() && err.contains("error") && err["error"].is_object() &&
            err["error"].contains("member_ids") && err["error"]["member_ids"].is_array()) {
            for (const auto& id : err["error"]["member_ids"]) {
                if (!id.is_string()) continue;
                auto canonical = uuid::canonical(id.get_ref<const std::string&>());
                if (!canonical || !std::ranges::binary_search(desired, *canonical))
                    return std::unexpected(
                        TeamError::stopped(outsider_text(id.get_ref<const std::string&>())));
                named.push_back(*canonical);
            }
        }
        members = std::move(named);
    }
    if (vault.record.team) {
        vault.record.team->rekey_from_epoch = vault.record.key_epoch;
        vault.record.team->rekey_required = false;
        // As the service now lists it: this account's next key, sealed by itself.
        vault.record.team->next_wrapped_vault_key.reset();
        vault.record.team->next_sealed_by_user_id.reset();
        if (own_wrapped)
            if (auto bytes = base64::decode(*own_wrapped, true)) {
                vault.record.team->next_wrapped_vault_key = std::move(*bytes);
                vault.record.team->next_sealed_by_user_id = session.user_id;
            }
    }
    vault.record.key_epoch = new_epoch;
    vault.keys.insert_or_assign(new_epoch, std::move(*fresh));
    return vault;
}

namespace {

// Rows sealed per thread at least, so that a small push does not pay for threads it does not
// need; and at most this many threads, the caller's among them.
constexpr std::size_t kRowsPerSealer = 512;
constexpr std::size_t kMaxSealers = 4;

// The rows sealed in their order; on any failure the first failing row's error, and nothing
// to send. Contiguous chunks are sealed on threads of their own: each writes only its own
// slots, the keys and rows are only read, and every thread is joined before a slot is read.
TeamResult<std::vector<Outgoing>> seal_rows(const OpenVault& vault,
                                            const std::vector<team_store::TeamItemRow>& rows,
                                            std::uint32_t epoch) {
    using Sealed = TeamResult<std::optional<Outgoing>>;
    std::vector<Sealed> slots(rows.size());
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t sealers =
        std::clamp<std::size_t>(rows.size() / kRowsPerSealer, 1, std::min(kMaxSealers, cores));
    const std::size_t per = (rows.size() + sealers - 1) / sealers;
    // A fault on a helper (memory running out) is raised on the caller once all are joined, as
    // it was when one thread sealed everything.
    std::vector<std::exception_ptr> faults(sealers);
    auto seal_chunk = [&](std::size_t from, std::size_t to, std::exception_ptr& fault) {
        try {
            for (std::size_t i = from; i < to; ++i) {
                slots[i] = seal_row(vault, rows[i], epoch);
                // The rows after a failure would be dropped anyway.
                if (!slots[i]) return;
            }
        } catch (...) {
            fault = std::current_exception();
        }
    };
    {
        // Joined when the block ends, however it ends: no slot is read before.
        struct Joined {
            std::vector<std::thread> threads;
            ~Joined() {
                for (auto& t : threads)
                    t.join();
            }
        } helpers;
        helpers.threads.reserve(sealers - 1);
        for (std::size_t k = 1; k < sealers; ++k) {
            const std::size_t from = std::min(rows.size(), k * per);
            const std::size_t to = std::min(rows.size(), from + per);
            auto& fault = faults[k];
            auto thread = threads::spawn(
                "team-seal", [&seal_chunk, from, to, &fault] { seal_chunk(from, to, fault); });
            // Without a thread to spare, the chunk is sealed here.
            if (thread)
                helpers.threads.push_back(std::move(*thread));
            else
                seal_chunk(from, to, fault);
        }
        seal_chunk(0, std::min(rows.size(), per), faults[0]);
    }
    // In the rows' order, as one thread would have met them: a chunk's failure, then its fault
    // (a chunk stops at either, so no failure follows its fault).
    std::vector<Outgoing> out;
    out.reserve(rows.size());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto& one = slots[i];
        if (!one) return std::unexpected(std::move(one.error()));
        if (*one) out.push_back(std::move(**one));
        if ((i + 1) % per == 0 || i + 1 == slots.size())
            if (const auto& fault = faults[i / per]) std::rethrow_exception(fault);
    }
    return out;
}

}  // namespace

TeamResult<void> finish_rotation(TeamSession& session, OpenVault& vault, TeamReport& report) {
    const std::uint32_t epoch = vault.record.key_epoch;
    auto older = session.with_db(
        [&](sqlite::Connection& c) { return team_store::items(c, vault.record.id); });
    if (!older) return std::unexpected(TeamError::database(std::move(older.error())));
    std::erase_if(*older, [&](const team_store::TeamItemRow& row) {
        return row.revision == 0 || row.key_epoch >= epoch;
    });
    // Sealed after the lock is let go: the rows are copies, and sealing needs no database.
    auto sealed = seal_rows(vault, *older, epoch);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (!sealed->empty()) {
        auto accepted = send(session, vault, std::move(*sealed));
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        report.pushed += *accepted;
    }
    // The finish carries no body: the service knows the rotation it ends.
    auto reply =
        session.client.org_request("POST", vault_path(vault, "/rekey/finish"), std::nullopt);
    if (reply) {
        ++report.rekeyed;
        // The finish moved the next keys in: the state row shows the new epoch now, not after
        // the next call, and waiting members are sealed the new key alone.
        auto& team = *vault.record.team;
        team.rekey_from_epoch.reset();
        if (team.next_wrapped_vault_key && team.next_sealed_by_user_id) {
            vault.record.wrapped_vault_key = std::move(*team.next_wrapped_vault_key);
            vault.record.wrapped_key_epoch = epoch;
            vault.record.sealed_by_user_id = *team.next_sealed_by_user_id;
            team.next_wrapped_vault_key.reset();
            team.next_sealed_by_user_id.reset();
            if (auto stored = store_state(session, vault); !stored) return stored;
        }
        return {};
    }
    if (reply.error().status == 409) return {};
    return std::unexpected(TeamError::org(std::move(reply.error())));
}

TeamResult<void> seal_pending(TeamSession& session, KeyDirectory& directory, const OpenVault& vault,
                              const nlohmann::json& pending, TeamReport& report) {
    if (!pending.is_array()) return {};
    auto listed = directory.org_keys(session.client, vault.org_id);
    if (!listed) return std::unexpected(std::move(listed.error()));
    const auto subject = vault.record.team ? vault.record.team->subject_user_id : std::nullopt;
    const auto desired = desired_members(vault.purpose, subject, **listed);
    const auto rotating = vault.record.team ? vault.record.team->rekey_from_epoch : std::nullopt;
    for (const auto& entry : pending) {
        auto id = pending_id(entry);
        if (!id || !entry.contains("has_account_key") || entry["has_account_key"] != true) continue;
        if (!std::ranges::binary_search(desired, *id)) {
            report.errors.push_back(outsider_text(*id));
            continue;
        }
        auto key = directory.trusted(session, vault.org_id, *id);
        if (!key) {
            const auto* pin = key.error().pin_error();
            if (pin && pin->kind() == team_store::PinError::Kind::Changed) {
                report.key_alerts.push_back(*id);
                continue;
            }
            // Listed by the service is not known to be them: the member waits until a user of
            // this device compared and verified their key.
            if (pin && pin->kind() == team_store::PinError::Kind::Unverified) {
                report.unverified.push_back(*id);
                continue;
            }
            return std::unexpected(std::move(key.error()));
        }
        const std::uint32_t epoch = rotating.value_or(vault.record.key_epoch);
        auto current = vault.keys.find(epoch);
        if (current == vault.keys.end()) continue;
        auto wrapped = seal_to(session.key_pair, *key, session.user_id, vault.record.id, *id, epoch,
                               current->second);
        if (!wrapped) return std::unexpected(std::move(wrapped.error()));
        nlohmann::json body = {{"key_epoch", epoch}, {"wrapped_vault_key", *wrapped}};
        if (rotating) {
            auto next = vault.keys.find(vault.record.key_epoch);
            if (next == vault.keys.end()) continue;
            auto next_wrapped = seal_to(session.key_pair, *key, session.user_id, vault.record.id,
                                        *id, vault.record.key_epoch, next->second);
            if (!next_wrapped) return std::unexpected(std::move(next_wrapped.error()));
            body["next_wrapped_vault_key"] = *next_wrapped;
        }
        auto reply = session.client.org_request("PUT", vault_path(vault, "/members/" + *id), body);
        if (reply) {
            ++report.sealed;
            continue;
        }
        if (reply.error().status == 409) continue;
        return std::unexpected(TeamError::org(std::move(reply.error())));
    }
    return {};
}

TeamResult<bool> sync_one(TeamSession& session, KeyDirectory& directory,
                          const sync_client::VaultRecord& record, TeamReport& report, bool is_admin,
                          const std::optional<nlohmann::json>& admin_view) {
    auto vault = open_team_vault(session, directory, record);
    if (!vault) return std::unexpected(std::move(vault.error()));
    auto applied = pull(session, *vault, report);
    if (!applied) {
        if (!lets_push(applied.error())) return std::unexpected(std::move(applied.error()));
        // The service answered: the edits waiting here go up although nothing new came down.
        // The key work waits for a pull that finished.
        auto accepted = push_dirty(session, *vault);
        if (!accepted) return std::unexpected(std::move(accepted.error()));
        report.pushed += *accepted;
        return std::unexpected(std::move(applied.error()));
    }
    if (is_admin && vault->role == "writer") {
        nlohmann::json pending = nlohmann::json::array();
        if (admin_view && admin_view->is_object()) {
            auto it = admin_view->find("pending_members");
            if (it != admin_view->end() && it->is_array()) pending = *it;
        }
        const bool running = vault->record.team && vault->record.team->rekey_from_epoch;
        if (record.team && record.team->rekey_required && !running) {
            auto rotated = start_rotation(session, directory, std::move(*vault), pending, report);
            if (!rotated) return std::unexpected(std::move(rotated.error()));
            vault = std::move(rotated);
        }
        if (vault->record.team && vault->record.team->rekey_from_epoch) {
            auto finished = finish_rotation(session, *vault, report);
            if (!finished) return std::unexpected(std::move(finished.error()));
        }
        if (!pending.empty()) {
            auto sealed = seal_pending(session, directory, *vault, pending, report);
            if (!sealed) return std::unexpected(std::move(sealed.error()));
        }
    }
    auto accepted = push_dirty(session, *vault);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    report.pushed += *accepted;
    return *applied > 0 || *accepted > 0;
}

bool lets_push(const TeamError& e) {
    const auto* sync = e.sync_error();
    return sync &&
           (sync->kind == SyncError::Kind::Slow || sync->kind == SyncError::Kind::Unexpected);
}

TeamResult<std::uint64_t> push_waiting(TeamSession& session, KeyDirectory& directory,
                                       const sync_client::VaultRecord& record) {
    auto vault = open_team_vault(session, directory, record);
    if (!vault) return std::unexpected(std::move(vault.error()));
    return push_dirty(session, *vault);
}

TeamResult<std::uint64_t> push_dirty(TeamSession& session, const OpenVault& vault) {
    const bool writer = vault.role == "writer";
    if (!writer && vault.purpose != "shared") return std::uint64_t{0};
    auto dirty =
        session.with_db([&](sqlite::Connection& c) -> Result<std::vector<team_store::TeamItemRow>> {
            auto rows = team_store::items(c, vault.record.id);
            if (!rows) return std::unexpected(std::move(rows.error()));
            std::vector<team_store::TeamItemRow> out;
            for (auto& row : *rows) {
                if (!row.dirty) continue;
                if (!writer) {
                    auto may = resource_access::may_write(c, vault.record.id, row.item_id);
                    if (!may) return std::unexpected(std::move(may.error()));
                    if (!*may) continue;
                }
                out.push_back(std::move(row));
            }
            return out;
        });
    if (!dirty) return std::unexpected(TeamError::database(std::move(dirty.error())));
    // Sealed after the lock is let go; an edit made meanwhile stays dirty for the next push.
    auto sealed = seal_rows(vault, *dirty, vault.record.key_epoch);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (sealed->empty()) return std::uint64_t{0};
    return send(session, vault, std::move(*sealed));
}

}  // namespace klv::team_sync
