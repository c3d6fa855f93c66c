#pragma once
// The keyring-aware write of a server profile, shared by every command that (re)saves servers.
// A server's password lives only in the OS keyring, under "server::" + its id; the profile, its
// identity links and its credential row are written in one transaction. Keyring changes made
// before that write are undone when it fails. The database lock is never held across a keyring
// call: each step takes it for itself.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "inventory/identities.hpp"
#include "models/server.hpp"
#include "models/ssh_options.hpp"
#include "store/database.hpp"
#include "store/domain_error/domain_error.hpp"

namespace klv::commands::servers {

// The profile's texts that are stored in plain, one per line: name, host, username, key path,
// group, notes, each tag, then (with SSH options) each environment value, the proxy host and
// user name and the outside secret's reference. A password found in it was pasted into the wrong
// field. The startup command is checked on its own (check_ssh_options).
std::string persistent_server_text(const models::ServerInput& input);

// The options' own rules (field "ssh_options"), then no known secret in the startup command,
// an environment value, or the proxy host and user name.
std::expected<void, DomainError> check_ssh_options(
    const std::optional<models::SshOptions>& options);

// Saves a profile that has an id: the password into the server's own keyring entry, then the
// rows; or, when the profile no longer keeps a password, the rows and then the removal of that
// entry (unless a conflict copy still needs it). The server's id. The own entry is read first,
// unless `own_entry` gives its value (nothing: none stored), as a caller that read many entries
// at once does; a new server that keeps no password leaves the keyring alone. The caller nudges
// the sync worker after a save that succeeded.
std::expected<std::string, DomainError> save_profile_linked(
    SharedDatabase& db, const models::ServerInput& input, const klv::identities::ServerLinks& links,
    const std::optional<std::string>* own_entry = nullptr);

// The rows of one save in one transaction: the profile, its links, either no credential rows
// (`clear`) or a credential row naming `secret_ref` (renewed when `store` is set), and the sync
// marks of the server and its password (sync_worker::mark_change; the caller nudges the worker
// once this has committed). The caller holds the lock. Every failure is internal.
std::expected<std::string, DomainError> commit_profile(database::Connection& c,
                                                       const models::ServerInput& input,
                                                       const std::optional<std::string>& secret_ref,
                                                       bool store, bool clear,
                                                       const klv::identities::ServerLinks& links);

// A new server's password is written to the keyring before its row commits; a process killed in
// between would leave an item with no server behind it. The save first notes the item in
// app_meta ("keyring_pending:" + reference, the server's id as value) and clears the note after
// the commit, so that only items this workspace wrote itself are ever swept: the keyring holds
// the items of every workspace of this user under the same attributes.
inline constexpr std::string_view kPendingPasswordPrefix = "keyring_pending:";
struct PendingPassword {
    std::string reference;
    std::string server_id;
};
// The notes left by saves of an earlier run, read at start-up before any command can save.
Result<std::vector<PendingPassword>> pending_passwords(database::Connection& c);
// For each note: the item goes when its server's row never appeared, then the note goes (kept
// when the keyring could not be asked, for the next start). Keyring calls are made without the
// lock. The number of items removed.
std::size_t sweep_unsaved_passwords(SharedDatabase& db,
                                    const std::vector<PendingPassword>& pending);

// Deletes a borrowed keyring entry once no credential names it; failures are logged.
void release(SharedDatabase& db, std::string_view reference);

// Deletes the server's own keyring entry after the rows that used it are gone; a failure is only
// logged ("could not remove the password server <id> no longer uses: ...").
void forget_own_password(std::string_view server_id, const std::string& own);

}  // namespace klv::commands::servers
