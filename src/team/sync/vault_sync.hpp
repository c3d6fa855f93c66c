#pragma once
// The sync of one team vault on this device: its keys opened through the sealers' pins, the
// change feed pulled after the stored cursor with every change opened and checked before it is
// stored, and the local edits pushed. The database is locked only around local steps, never
// while a request is in flight; one transaction covers one pulled page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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

// What one pull may spend on a vault's change feed; a feed that claims more past it is read on
// by the next pass, after this one pushed.
inline constexpr std::size_t kPullPageBudget = 100;
inline constexpr std::chrono::seconds kPullTimeBudget{30};

// Pulls the pages after the stored cursor until the feed says no more follow, a page claims more
// but brings nothing, a page brings a version received before in this pull (not applied), or the
// budget is spent; the number of changes stored. The cursor moves
// only past changes received. Changes that do not open or check out are kept as refused rows and
// counted in `failures`. Quitting ends it between pages.
TeamResult<std::uint64_t> pull(TeamSession& session, const OpenVault& vault, TeamReport& report);

// Who should hold the vault's key, by the organisation's member list: every member of a shared
// vault, owners and admins of an inventory vault, and of an access vault also its subject. Sorted
// by user id, without repeats.
std::vector<std::string> desired_members(std::string_view purpose,
                                         const std::optional<std::string>& subject_user_id,
                                         const std::vector<MemberAccountKey>& directory);

// A new vault key sealed to the members who should hold it (less those still waiting for the
// old one), sent as the start of a rotation; the vault with the new epoch and key. A retry the
// service asks for seals only to members the vault belongs to.
TeamResult<OpenVault> start_rotation(TeamSession& session, KeyDirectory& directory, OpenVault vault,
                                     const nlohmann::json& pending, TeamReport& report);
// Items the service holds under older epochs sealed again under the new one, then the finish.
TeamResult<void> finish_rotation(TeamSession& session, OpenVault& vault, TeamReport& report);
// The vault key (both keys during a rotation) sealed to each waiting member it belongs to.
TeamResult<void> seal_pending(TeamSession& session, KeyDirectory& directory, const OpenVault& vault,
                              const nlohmann::json& pending, TeamReport& report);

// One call for one vault: open, pull, the administrator's key work, push. True when anything was
// stored or accepted. A pull the service answered too slowly or unreadably still lets the waiting
// edits go up (the key work waits); the call then fails with the pull's error.
TeamResult<bool> sync_one(TeamSession& session, KeyDirectory& directory,
                          const sync_client::VaultRecord& vault, TeamReport& report, bool is_admin,
                          const std::optional<nlohmann::json>& admin_view);

// Seals and pushes the dirty rows this account may write; the number accepted.
TeamResult<std::uint64_t> push_dirty(TeamSession& session, const OpenVault& vault);

// Whether a failed pull still lets the local edits go up: the service answered, too slowly or
// with something unreadable. Not a failure that signs out, backs off or finds the service gone.
bool lets_push(const TeamError& e);
// The vault opened and its waiting edits pushed, with no pull: for the vaults after one whose
// pull the service answered too slowly in the same pass. The number accepted.
TeamResult<std::uint64_t> push_waiting(TeamSession& session, KeyDirectory& directory,
                                       const sync_client::VaultRecord& record);

}  // namespace klv::team_sync
