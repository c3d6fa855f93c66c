#pragma once
// The sync of one team vault on this device: its keys opened through the sealers' pins, the
// change feed pulled after the stored cursor with every change opened and checked before it is
// stored, and the local edits pushed. The database is locked only around local steps, never
// while a request is in flight; one transaction covers one pulled page.

#include <cstdint>
#include <string>
#include <string_view>

#include "sync/client/wire.hpp"
#include "team/sync/keys.hpp"
#include "team/sync/session.hpp"

namespace klv::team_sync {

// " [0.8.0]": ends every refusal stored for a pulled change, so that a later version of the
// application knows to read the feed again.
std::string version_tag();

// Opens the vault's key (and the next one while a rotation runs) with the sealers' pinned keys
// and stores the vault's state row from the record.
TeamResult<OpenVault> open_team_vault(TeamSession& session, KeyDirectory& directory,
                                      const sync_client::VaultRecord& vault);

// Pulls every page after the stored cursor; the number of changes stored. Changes that do not
// open or check out are kept as refused rows and counted in `failures`.
TeamResult<std::uint64_t> pull(TeamSession& session, const OpenVault& vault, TeamReport& report);

// Seals and pushes the dirty rows this account may write; the number accepted.
TeamResult<std::uint64_t> push_dirty(TeamSession& session, const OpenVault& vault);

}  // namespace klv::team_sync
