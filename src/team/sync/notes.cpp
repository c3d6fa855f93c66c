#include "team/sync/notes.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>
#include <sodium.h>

#include "team/items/kinds/team_item.hpp"
#include "team/store/items.hpp"
#include "team/sync/items.hpp"

namespace klv::team_notes {
namespace {

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256(std::string_view text) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size());
    return digest;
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

Result<std::set<std::string>> granted_refs(sqlite::Connection& c, std::string_view inventory_vault,
                                           std::string_view access_vault) {
    using team_items::TeamItemKind;
    auto pairs =
        [&](std::string_view vault) -> Result<std::set<std::pair<std::string, std::string>>> {
        auto live = team_sync::live_items(c, vault, TeamItemKind::AccessGrant);
        if (!live) return std::unexpected(std::move(live.error()));
        std::set<std::pair<std::string, std::string>> out;
        for (auto& [id, item] : *live)
            out.emplace(id, item.get<team_items::AccessGrantData>()->server_ref);
        return out;
    };
    auto inventory = pairs(inventory_vault);
    if (!inventory) return std::unexpected(std::move(inventory.error()));
    auto access = pairs(access_vault);
    if (!access) return std::unexpected(std::move(access.error()));
    std::set<std::string> refs;
    for (const auto& pair : *access)
        if (inventory->contains(pair)) refs.insert(pair.second);
    return refs;
}

}  // namespace klv::team_notes
