#include "team/sync/vault_sync.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/app_info.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "store/redaction/redaction.hpp"
#include "sync/store/sync_store.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/items.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/notes.hpp"
#include "team/sync/permissions.hpp"
#include "team/sync/vaults.hpp"
#include "vault_crypto/item.hpp"
#include "vault_crypto/vault_crypto.hpp"

namespace klv::team_sync {

std::string version_tag() {
    return " [" + std::string(app_info::kVersion) + "]";
}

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

    team_store::TeamVault row;
    row.vault_id = *vault_id;
    row.org_id = *org_id;
    row.purpose = team.purpose;
    row.subject_user_id = team.subject_user_id;
    row.role = team.role;
    row.key_epoch = vault.key_epoch;
    row.sealed_vault_key = vault.wrapped_vault_key;
    row.sealed_by_user_id = *sealer;
    row.next_sealed_vault_key = team.next_wrapped_vault_key;
    row.next_sealed_by_user_id = team.next_sealed_by_user_id;
    auto stored =
        session.with_db([&](sqlite::Connection& c) { return team_store::upsert_vault(c, row); });
    if (!stored) return std::unexpected(TeamError::database(std::move(stored.error())));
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

// One change inside the page's transaction; true when it was stored.
Result<bool> receive(sqlite::Connection& c, const OpenVault& vault,
                     const sync_client::Change& change, TeamReport& report) {
    ++report.pulled;
    auto item_id = uuid::canonical(change.item_id);
    if (!item_id || *item_id != change.item_id) {
        // Only the canonical form is a row key; anything else is stored under its own text.
        if (!refuse(c, vault, change.item_id, "an item id is not a UUID", report))
            return fail("could not record a refused change");
        return false;
    }
    auto stored = team_store::item(c, vault.record.id, *item_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && (*stored)->revision >= change.revision) return false;
    auto reject = [&](std::string_view why) -> Result<bool> {
        auto st = refuse(c, vault, *item_id, why, report);
        if (!st) return std::unexpected(std::move(st.error()));
        return false;
    };
    auto key = vault.keys.find(change.key_epoch);
    if (key == vault.keys.end())
        return reject("encrypted under a key epoch this device does not hold");
    auto opened = vault_crypto::item::open_item(key->second, vault.record.id, *item_id,
                                                change.key_epoch, change.ciphertext);
    if (!opened) return reject("decryption failed");
    if (!opened->sequence) return reject("refused: an item without a write sequence number");
    if (*stored && *opened->sequence <= (*stored)->seq)
        return reject("refused: the server sent an older version of this item again");
    const std::string_view plain(reinterpret_cast<const char*>(opened->data.data()),
                                 opened->data.size());
    auto item = team_items::TeamItem::from_json(plain);
    if (!item) return reject("unreadable item");
    if (!team_items::allowed_in(item->kind, vault.purpose))
        return reject(fmt::format("a {} item does not belong in a {} vault",
                                  team_items::type_name(item->kind), vault.purpose));
    if (item->is_tombstone() != change.deleted)
        return reject("deleted flag does not match the item");

    std::optional<team_items::ServerNoteData> note;
    if (*stored) note = reconciled_note(vault, **stored, *item);
    auto body = item->to_json();
    if (!body) return reject("unreadable item");
    team_store::RemoteItem remote{
        vault.record.id, *item_id,          std::string(team_items::type_name(item->kind)),
        change.revision, *opened->sequence, change.key_epoch,
        change.deleted,  std::move(*body)};
    if (auto st = team_store::store_remote(c, remote); !st)
        return std::unexpected(std::move(st.error()));
    if (note) {
        auto note_body = team_items::TeamItem::live(*note).to_json();
        if (!note_body) return std::unexpected(std::move(note_body.error()));
        if (auto st = team_store::write_local(c, vault.record.id, *item_id, "server_note", false,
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
                                 const sync_client::ChangesPage& page, TeamReport& report) {
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return std::unexpected(std::move(st.error()));
    auto body = [&]() -> Result<std::uint64_t> {
        std::uint64_t stored = 0;
        for (const auto& change : page.changes) {
            auto r = receive(c, vault, change, report);
            if (!r) return std::unexpected(std::move(r.error()));
            if (*r) ++stored;
        }
        if (page.next > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail("cursor out of range");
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
    for (;;) {
        auto state = session.with_db(
            [&](sqlite::Connection& c) { return team_store::vault(c, vault.record.id); });
        if (!state) return std::unexpected(TeamError::database(std::move(state.error())));
        const std::uint64_t cursor = *state ? (*state)->cursor : 0;
        auto page = session.client.changes(vault.record.id, cursor);
        if (!page) return std::unexpected(TeamError::sync(std::move(page.error())));
        auto applied = session.with_db(
            [&](sqlite::Connection& c) { return apply_page(c, vault, *page, report); });
        if (!applied) return std::unexpected(TeamError::database(std::move(applied.error())));
        stored += *applied;
        if (!page->has_more) return stored;
    }
}

TeamResult<std::uint64_t> push_dirty(TeamSession& session, const OpenVault& vault) {
    const bool writer = vault.role == "writer";
    if (!writer && vault.purpose != "shared") return std::uint64_t{0};
    auto sealed = session.with_db([&](sqlite::Connection& c) -> TeamResult<std::vector<Outgoing>> {
        auto rows = team_store::items(c, vault.record.id);
        if (!rows) return std::unexpected(TeamError::database(std::move(rows.error())));
        std::vector<Outgoing> out;
        for (const auto& row : *rows) {
            if (!row.dirty) continue;
            if (!writer) {
                auto may = resource_access::may_write(c, vault.record.id, row.item_id);
                if (!may) return std::unexpected(TeamError::database(std::move(may.error())));
                if (!*may) continue;
            }
            auto one = seal_row(vault, row, vault.record.key_epoch);
            if (!one) return std::unexpected(std::move(one.error()));
            if (*one) out.push_back(std::move(**one));
        }
        return out;
    });
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    if (sealed->empty()) return std::uint64_t{0};
    return send(session, vault, std::move(*sealed));
}

}  // namespace klv::team_sync
