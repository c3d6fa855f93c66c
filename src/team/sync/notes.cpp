#include "team/sync/notes.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <sodium.h>

#include "base/time.hpp"
#include "team/items/kinds/team_item.hpp"
#include "team/store/items.hpp"
#include "team/store/links.hpp"
#include "team/store/team_store.hpp"
#include "team/sync/items.hpp"

namespace klv::team_notes {
namespace {

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256(std::string_view text) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return digest;
}

using team_items::ServerNoteData;
using team_items::TeamItem;
using team_items::TeamItemKind;

// The inventory entry of the reference was deleted: its org_server item is a tombstone.
Result<bool> removed(sqlite::Connection& c, std::string_view inventory, std::string_view ref) {
    auto row = team_store::item(c, inventory, ref);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return false;
    if ((*row)->deleted) return true;
    if (!(*row)->body) return false;
    auto item = TeamItem::from_json(*(*row)->body);
    return item && item->is_tombstone();
}

std::string marker(std::string_view lead, const team_items::ServerNoteData& note) {
    return fmt::format("{}{} ({})\n", lead, note.edited_by, note.edited_at);
}

}  // namespace

std::string note_item_id(std::string_view server_ref) {
    auto d = sha256(std::string("klv-server-note:").append(server_ref));
    d[6] = static_cast<unsigned char>((d[6] & 0x0f) | 0x40);
    d[8] = static_cast<unsigned char>((d[8] & 0x3f) | 0x80);
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out += fmt::format("{:02x}", d[static_cast<std::size_t>(i)]);
    }
    return out;
}

std::string text_hash(std::string_view text) {
    const auto d = sha256(text);
    constexpr std::size_t kBytes = 16;
    std::array<char, sodium_base64_ENCODED_LEN(kBytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)>
        out{};
    sodium_bin2base64(out.data(), out.size(), d.data(), kBytes,
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return std::string(out.data());
}

bool agreed(const team_items::ServerNoteData& note) {
    return text_hash(note.text) == note.base;
}

std::string with_newline(std::string_view text) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    return out;
}

std::string conflict_text(const team_items::ServerNoteData& first,
                          const team_items::ServerNoteData& second) {
    return marker("<<<<<<< ", first) + with_newline(first.text) + "=======\n" +
           with_newline(second.text) + marker(">>>>>>> ", second);
}

Result<std::optional<StoredNote>> note_in(sqlite::Connection& c, std::string_view vault_id,
                                          std::string_view server_ref) {
    auto row = team_store::item(c, vault_id, note_item_id(server_ref));
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || (*row)->deleted || !(*row)->body) return std::optional<StoredNote>();
    auto item = team_items::TeamItem::from_json(*(*row)->body);
    if (!item) return std::optional<StoredNote>();
    const auto* note = item->get<team_items::ServerNoteData>();
    if (!note || note->server_ref != server_ref) return std::optional<StoredNote>();
    return std::optional<StoredNote>(StoredNote{*note, (*row)->dirty});
}

namespace {

using GrantPairs = std::set<std::pair<std::string, std::string>>;

// The live grant items of a vault as (item id, server reference).
Result<GrantPairs> grant_pairs(sqlite::Connection& c, std::string_view vault) {
    auto live = team_sync::live_items(c, vault, team_items::TeamItemKind::AccessGrant);
    if (!live) return std::unexpected(std::move(live.error()));
    GrantPairs out;
    for (auto& [id, item] : *live)
        out.emplace(id, item.get<team_items::AccessGrantData>()->server_ref);
    return out;
}

Result<std::set<std::string>> granted_in(sqlite::Connection& c, const GrantPairs& inventory,
                                         std::string_view access_vault) {
    auto access = grant_pairs(c, access_vault);
    if (!access) return std::unexpected(std::move(access.error()));
    std::set<std::string> refs;
    for (const auto& pair : *access)
        if (inventory.contains(pair)) refs.insert(pair.second);
    return refs;
}

}  // namespace

Result<std::set<std::string>> granted_refs(sqlite::Connection& c, std::string_view inventory_vault,
                                           std::string_view access_vault) {
    auto inventory = grant_pairs(c, inventory_vault);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    return granted_in(c, *inventory, access_vault);
}

bool has_conflict(std::string_view text) {
    bool open = false, close = false;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() >= 8) {
            open = open || line.starts_with("<<<<<<< ");
            close = close || line.starts_with(">>>>>>> ");
        }
        at = end + 1;
    }
    return open && close;
}

Result<std::optional<NoteSpot>> spot(sqlite::Connection& c, std::string_view server_id,
                                     std::string_view account_id) {
    using R = std::optional<NoteSpot>;
    auto managed = team_store::managed_by(c, server_id);
    if (!managed) return std::unexpected(std::move(managed.error()));
    if (*managed) {
        if (!(*managed)->org_id) return R();
        const std::string org = *(*managed)->org_id;
        auto vault = team_store::vault_for(c, org, "access", std::string(account_id));
        if (!vault) return std::unexpected(std::move(vault.error()));
        if (!*vault) return R();
        auto grants =
            team_sync::live_items(c, (*vault)->vault_id, team_items::TeamItemKind::AccessGrant);
        if (!grants) return std::unexpected(std::move(grants.error()));
        for (auto& [id, item] : *grants) {
            const auto* grant = item.get<team_items::AccessGrantData>();
            if (grant && grant->grant_id == (*managed)->grant_id)
                return R(NoteSpot{org, grant->server_ref, std::move(**vault)});
        }
        return R();
    }
    auto links = team_store::links_of(c, server_id);
    if (!links) return std::unexpected(std::move(links.error()));
    for (auto& [org, ref] : *links) {
        auto vault = team_store::vault_for(c, org, "inventory", std::nullopt);
        if (!vault) return std::unexpected(std::move(vault.error()));
        if (*vault) return R(NoteSpot{org, ref, std::move(**vault)});
    }
    return R();
}

Result<std::optional<TeamNote>> read(sqlite::Connection& c, std::string_view server_id,
                                     std::string_view account_id) {
    auto where = spot(c, server_id, account_id);
    if (!where) return std::unexpected(std::move(where.error()));
    if (!*where) return std::optional<TeamNote>();
    auto stored = note_in(c, (*where)->vault.vault_id, (*where)->server_ref);
    if (!stored) return std::unexpected(std::move(stored.error()));
    TeamNote out;
    out.org_id = (*where)->org_id;
    out.editable = (*where)->vault.role == "writer";
    if (*stored) {
        out.text = (*stored)->note.text;
        out.edited_by = (*stored)->note.edited_by;
        out.edited_at = (*stored)->note.edited_at;
        out.pending = (*stored)->dirty;
        out.conflict = has_conflict(out.text);
    }
    return std::optional<TeamNote>(std::move(out));
}

Result<std::size_t> relay(sqlite::Connection& c, std::string_view org_id,
                          std::chrono::system_clock::time_point now) {
    using Fail = std::unexpected<Error>;
    auto inventory = team_store::vault_for(c, org_id, "inventory", std::nullopt);
    if (!inventory) return Fail(std::move(inventory.error()));
    if (!*inventory || (*inventory)->role != "writer") return std::size_t{0};
    const std::string inv = (*inventory)->vault_id;
    const std::string stamp = time::format_rfc3339(now, time::Fraction::kNone, time::Offset::kZ);
    std::size_t written = 0;
    auto write = [&](std::string_view vault, std::string_view id, const TeamItem& item) -> Status {
        if (auto done = team_sync::write_item(c, vault, id, item); !done) return done;
        ++written;
        return {};
    };

    auto inventory_notes = team_sync::live_items(c, inv, TeamItemKind::ServerNote);
    if (!inventory_notes) return Fail(std::move(inventory_notes.error()));
    for (const auto& [id, item] : *inventory_notes) {
        auto gone = removed(c, inv, item.get<ServerNoteData>()->server_ref);
        if (!gone) return Fail(std::move(gone.error()));
        if (*gone)
            if (auto done = write(inv, id, TeamItem::tombstone(TeamItemKind::ServerNote)); !done)
                return Fail(std::move(done.error()));
    }

    struct Member {
        std::string vault_id;
        std::set<std::string> refs;
    };
    std::vector<Member> members;
    auto all = team_store::vaults(c);
    if (!all) return Fail(std::move(all.error()));
    // The inventory's grants read once, not again for every member: this runs under the lock.
    auto inventory_grants = grant_pairs(c, inv);
    if (!inventory_grants) return Fail(std::move(inventory_grants.error()));
    for (const auto& v : *all) {
        if (v.org_id != org_id || v.purpose != "access" || v.role != "writer") continue;
        auto refs = granted_in(c, *inventory_grants, v.vault_id);
        if (!refs) return Fail(std::move(refs.error()));
        members.push_back({v.vault_id, std::move(*refs)});
    }

    // Every member's edit reaches the inventory before any member receives a copy, so that all
    // receive the notes as merged from all of them.
    for (const auto& m : members)
        for (const auto& ref : m.refs) {
            auto mine = note_in(c, m.vault_id, ref);
            if (!mine) return Fail(std::move(mine.error()));
            if (!*mine || agreed((*mine)->note)) continue;
            auto gone = removed(c, inv, ref);
            if (!gone) return Fail(std::move(gone.error()));
            if (*gone) continue;
            auto held = note_in(c, inv, ref);
            if (!held) return Fail(std::move(held.error()));
            const ServerNoteData& member = (*mine)->note;
            const std::string inventory_text = *held ? (*held)->note.text : std::string();
            if (member.text == inventory_text) continue;
            const std::string merged = !*held || member.base == text_hash(inventory_text)
                                           ? member.text
                                           : conflict_text(member, (*held)->note);
            ServerNoteData note{member.server_ref, merged,
                                member.edited_by,  merged == member.text ? member.edited_at : stamp,
                                text_hash(merged), text_hash(inventory_text)};
            if (auto done = write(inv, note_item_id(ref), TeamItem::live(std::move(note))); !done)
                return Fail(std::move(done.error()));
        }

    for (const auto& m : members) {
        for (const auto& ref : m.refs) {
            auto held = note_in(c, inv, ref);
            if (!held) return Fail(std::move(held.error()));
            if (!*held) continue;
            auto mine = note_in(c, m.vault_id, ref);
            if (!mine) return Fail(std::move(mine.error()));
            if (*mine && (*mine)->note == (*held)->note) continue;
            if (auto done = write(m.vault_id, note_item_id(ref), TeamItem::live((*held)->note));
                !done)
                return Fail(std::move(done.error()));
        }
        auto notes = team_sync::live_items(c, m.vault_id, TeamItemKind::ServerNote);
        if (!notes) return Fail(std::move(notes.error()));
        for (const auto& [id, item] : *notes) {
            if (m.refs.contains(item.get<ServerNoteData>()->server_ref)) continue;
            if (auto done = write(m.vault_id, id, TeamItem::tombstone(TeamItemKind::ServerNote));
                !done)
                return Fail(std::move(done.error()));
        }
    }
    return written;
}

}  // namespace klv::team_notes
