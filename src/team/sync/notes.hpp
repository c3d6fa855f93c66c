#pragma once
// The building blocks of the organisation's shared server notes: one note per inventory server,
// kept under the same item id in the inventory vault and in every member's access vault, with
// short text hashes that tell whether a copy was edited since the text it started from.

#include <chrono>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "store/sqlite.hpp"
#include "team/items/kinds/records.hpp"
#include "team/store/vaults.hpp"

namespace klv::team_notes {

// A version-4 form UUID taken from the SHA-256 of "klv-server-note:" and the reference, so that
// every vault of the organisation holds a server's note under one id.
std::string note_item_id(std::string_view server_ref);
// The first 16 bytes of the text's SHA-256, URL-safe base64 without padding (22 characters).
std::string text_hash(std::string_view text);
// The note's text is still the one its `base` was taken from.
bool agreed(const team_items::ServerNoteData& note);
// The text ended by one line feed; the empty text stays empty.
std::string with_newline(std::string_view text);
// Both texts between conflict markers, each marker naming its editor and edit time.
std::string conflict_text(const team_items::ServerNoteData& first,
                          const team_items::ServerNoteData& second);

struct StoredNote {
    team_items::ServerNoteData note;
    bool dirty = false;  // a local edit waits for upload
};

// The live note of the server in the vault. A tombstone, a body that does not read, another
// kind's data and a note of another server are all no note; only the database read fails.
Result<std::optional<StoredNote>> note_in(sqlite::Connection& c, std::string_view vault_id,
                                          std::string_view server_ref);

// The servers whose grant reached the access vault under the same item id as the one the
// inventory vault still holds, in byte order.
Result<std::set<std::string>> granted_refs(sqlite::Connection& c, std::string_view inventory_vault,
                                           std::string_view access_vault);

// Where the note of one local server lives: the organisation, the server's reference inside it
// and the vault that holds the note.
struct NoteSpot {
    std::string org_id;
    std::string server_ref;
    team_store::TeamVault vault;
};

// The note as the page sees it.
struct TeamNote {
    std::string org_id;
    std::string text;  // empty while nobody wrote one
    std::optional<std::string> edited_by;
    std::optional<std::string> edited_at;
    bool pending = false;  // a local change the team sync has not uploaded yet
    bool conflict = false;
    bool editable = false;  // this member writes the vault that holds the note
    bool operator==(const TeamNote&) const = default;
};

// The text holds both conflict marker lines ("<<<<<<< " and ">>>>>>> " at a line's start, in any
// order); lines end at a line feed, a carriage return before it dropped.
bool has_conflict(std::string_view text);

// A granted server's note lives in the member's access vault under the grant's server reference;
// a linked one in the inventory vault of the first organisation (by id, then reference) this
// device holds one of. None for neither, or for a grant whose item has not arrived yet.
Result<std::optional<NoteSpot>> spot(sqlite::Connection& c, std::string_view server_id,
                                     std::string_view account_id);
Result<std::optional<TeamNote>> read(sqlite::Connection& c, std::string_view server_id,
                                     std::string_view account_id);

// An administrator's device carries the organisation's notes between the members' access vaults
// and the inventory vault: every member's edit is merged into the inventory note (a concurrent
// edit as a conflict text), then every member's vault receives the merged notes of the servers
// it is granted and loses the notes of the others; notes of servers removed from the inventory
// are deleted. Nothing happens where this device does not write the inventory vault. `now` stamps
// a merged text. The caller holds the lock; the result is the number of items written.
Result<std::size_t> relay(sqlite::Connection& c, std::string_view org_id,
                          std::chrono::system_clock::time_point now);

}  // namespace klv::team_notes
