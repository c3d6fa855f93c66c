#pragma once
// What every team call shares: the session (the signed-in user, this device's account key pair,
// the account-service client and the application's database), the error of team operations with
// the texts users see, and the report of a team sync pass.
//
// Module klv_team_sync (src/team/sync/): what every team call shares (`session.hpp`:
// `team_sync::TeamSession` with `with_db` and `stopping`/`stop_asked` (the runner's stop or the
// quit, asked between pages and vaults), `TeamError` with its texts (a local failure keeps its
// cause for the log), `TeamReport`), the memberships and account-key lists (`orgs.hpp`:
// `OrgMembership` with canonical ids, `read_memberships`, `memberships`, `MemberAccountKey`,
// `read_member_account_keys`), vault keys (`vaults.hpp`: `seal_to`, `open_with`, `create_vault`: a
// fresh key in a wiping array sealed to the creator alone, the body through nlohmann, the lock only
// after the answer, a "vault_exists" id used only when it reads as a UUID); and
// `resource_access::permissions`, `require`, `may_write` (`permissions.hpp`), which read the store
// and the claim; the item helpers (`items.hpp`: `live_items` (live, readable items of one kind by
// item id), `write_item` (held vault, `may_write`, the purpose rule, then a local change)); the
// shared-note helpers (`notes.hpp`, `team_notes::`: `note_item_id`, `text_hash`, `agreed`,
// `with_newline`, `conflict_text`, `note_in`, `granted_refs`); member keys and item sealing
// (`keys.hpp`: `KeyDirectory` (`org_keys` once per organisation, ids read as UUIDs; `seen`: own
// key, else the published key through the pin, else the pin; `trusted`: `seen` and only a key whose
// pin a user verified, else `PinError::Unverified`, the one check before a vault key is sealed to
// or opened from someone), `OpenVault`, `Outgoing`, `seal_row` (the row's seq plus one), `send`
// (batches of `sync_client::batches`, one lock and one transaction per batch's outcomes, an item
// edited during its push stays dirty)); one vault's sync (`vault_sync.hpp`: `open_team_vault`
// (sealers through the pins, ids read as UUIDs, the state row stored), `pull` (one transaction per
// page with its lookup and store prepared once (`team_store::PulledItems`), every change opened and
// checked, refusals kept as "unknown" rows with the version tag, the feed read again once per
// application version, at most `kPullPageBudget` pages and `kPullTimeBudget` a call, ending on a
// page that claims more but brings nothing or brings a version again, the cursor moved only past
// changes received, quitting and the runner's stop looked at between pages), `push_dirty`,
// `lets_push` (a pull answered too slowly or unreadably still lets the edits go up), `push_waiting`
// (open and push without a pull), `desired_members`, `start_rotation` (a mismatch retried once,
// only with members the vault belongs to), `finish_rotation` (sent without a body; the state row at
// the new epoch with this account's own key once the finish is answered), `seal_pending` (members
// outside the vault skipped into the report's errors), `sync_one` (the push also after a pull that
// `lets_push`, the key work only after a finished one)); the pass (`pass.hpp`: `sync_teams`: listed
// team vaults in order, a vanished vault's items and row forgotten in one transaction (one holding
// unsent edits only once its own feed answers 404), one organisation vault list and one
// `KeyDirectory` per pass, each outcome in the vault's row (512 characters), the connection-level
// failures ending the pass, a pull answered too slowly ending it only once the vaults after it have
// pushed without pulling, each person with a changed key named once); shared server notes
// (`notes.hpp`: `NoteSpot`, `TeamNote`, `has_conflict`, `spot` (a grant's access vault, else the
// first linked organisation's inventory vault), `read`, `relay` (an administrator's device merges
// members' edits into the inventory note, a concurrent one as a conflict text, then copies the
// merged notes into each member's access vault and deletes those of ended grants and removed
// entries; called by `team_access::team_pass` per administered organisation)).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/dispatch/app_state.hpp"
#include "base/error.hpp"
#include "os/process_group.hpp"
#include "sync/client/sync_client.hpp"
#include "team/store/pins.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::team_sync {

struct TeamSession {
    std::string user_id;
    vault_crypto::keys::AccountKeyPair key_pair;
    SyncClient client;
    SharedDatabase& db;
    // True once whoever runs the pass wants it to end (the sync worker stopping); none: only the
    // application's quit ends it. Asked between pages and between vaults, never while a request
    // is in flight.
    std::function<bool()> stopping = {};

    bool stop_asked() const { return child_cancel::shutting_down() || (stopping && stopping()); }

    // Runs `f` on the connection with the database locked, unlocked again whatever it returns.
    // Never call the service from inside `f`.
    template <class F>
    auto with_db(F&& f) {
        auto lock = db.lock();
        return f(*lock);
    }
};

class TeamError {
  public:
    enum class Kind { Sync, Org, Pin, Stopped, Database };

    static TeamError sync(SyncError e);
    static TeamError org(OrgError e);
    static TeamError pin(team_store::PinError e);
    static TeamError stopped(std::string reason);
    // The failure is kept for the log; users see only the fixed text.
    static TeamError database(Error cause);

    Kind kind() const { return kind_; }
    // What users, a vault's last error and the log line show.
    std::string text() const;
    const SyncError* sync_error() const { return kind_ == Kind::Sync ? &sync_ : nullptr; }
    const OrgError* org_error() const { return kind_ == Kind::Org ? &org_ : nullptr; }
    const team_store::PinError* pin_error() const { return pin_ ? &*pin_ : nullptr; }
    const std::string& reason() const { return reason_; }
    const std::optional<Error>& cause() const { return cause_; }

  private:
    explicit TeamError(Kind kind) : kind_(kind) {}
    Kind kind_;
    SyncError sync_;
    OrgError org_;
    std::optional<team_store::PinError> pin_;
    std::string reason_;
    std::optional<Error> cause_;
};

inline constexpr std::string_view kTeamDatabaseText = "A local database error stopped team sync.";
inline constexpr std::string_view kStoppedPrefix = "Team sync stopped: ";

template <class T>
using TeamResult = std::expected<T, TeamError>;

// The outcome of one team sync pass.
struct TeamReport {
    std::vector<std::string> errors;
    std::vector<std::string> key_alerts;
    // People whose key is not verified on this device: members waiting for a vault key, and
    // sealers of vaults left closed. Each once.
    std::vector<std::string> unverified;
    std::uint64_t vaults = 0;
    std::uint64_t pulled = 0;
    std::uint64_t pushed = 0;
    std::uint64_t failures = 0;
    std::uint64_t sealed = 0;
    std::uint64_t rekeyed = 0;
    bool access_changed = false;
    bool operator==(const TeamReport&) const = default;
};

nlohmann::ordered_json to_json(const TeamReport& report);

}  // namespace klv::team_sync
