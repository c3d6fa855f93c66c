#pragma once
// Servers that share one keyring password. A server's own password lives in its own entry,
// "server::" + its id; a conflict copy that sync made of a server starts out borrowing the entry
// of the server it was copied from (its credential row names that entry). Each borrower is given
// its own copy of the password as soon as the keyring allows; its credential row then names its
// own entry, and the borrowed entry goes once nobody names it any more. Until a copy has its
// password, the entry it borrows is neither deleted nor overwritten.
//
// The lookups and settle_copies take the caller's connection (the caller holds the database
// lock); keep_password reaches the keyring and must run without it; hand_over_password takes the
// lock itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "store/database.hpp"
#include "store/keyring/os_secrets.hpp"
#include "store/rows/servers.hpp"

namespace klv::sync_local {

// The keyring entry the server's credential reads its password from.
using database::credential_ref;

// The credential reference of the server when it names another server's entry; nothing when it
// names the server's own entry or the server has no credential row.
Result<std::optional<std::string>> borrowed_entry(database::Connection& c,
                                                  std::string_view server_id);

struct Borrowing {
    std::string server_id;
    std::string entry;

    bool operator==(const Borrowing&) const = default;
};

// Every credential row that names an entry other than its server's own, in credential id order.
Result<std::vector<Borrowing>> borrowed_entries(database::Connection& c);

// Whether any credential row names the entry.
Result<bool> entry_named(database::Connection& c, std::string_view entry);

// Copies the password of `from` into `to` unless `to` already holds one (it is never
// overwritten). Whether `to` now holds a password: false when neither had one.
Result<bool> keep_password(const sync_secrets::SecretStore& secrets, std::string_view from,
                           std::string_view to);

// Records whether the server, a borrower, still waits for its own copy of the password. The
// first failure for a server is logged as a warning; repeated failures are not, until a success
// (no error) clears the server so that a later failure is logged again.
void note_waiting(std::string_view server_id, const std::optional<Error>& error);

// The outcome of one copy for a borrower: `kept` when the server now holds its own password,
// false when the borrowed entry had none to copy.
struct KeptCopy {
    std::string server_id;
    std::string entry;  // the entry it borrowed
    bool kept = false;

    bool operator==(const KeptCopy&) const = default;
};

// Points each kept copy's credential rows at the server's own entry, or deletes them when there
// was no password to copy. The borrowed entries that no credential names any more, each once in
// the order of `copies`: the caller deletes them from the keyring (without the database lock).
Result<std::vector<std::string>> settle_copies(database::Connection& c,
                                               const std::vector<KeptCopy>& copies);

// Before a server gives up its own entry: gives every server that borrows it a copy of the
// password and settles their credentials. The ids of the borrowers that could not get their copy
// yet (the entry must stay for them). The own entry itself is left for the caller to decide. Takes
// the database lock itself, never across a keyring call: call it without holding the lock.
Result<std::vector<std::string>> hand_over_password(SharedDatabase& db, std::string_view server_id);

}  // namespace klv::sync_local
