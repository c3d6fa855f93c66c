#pragma once
// What every team call shares: the session (the signed-in user, this device's account key pair,
// the account-service client and the application's database), the error of team operations with
// the texts users see, and the report of a team sync pass.
//
// Module klv_team_sync (src/team/sync/): what every team call shares (`session.hpp`), the
// memberships and account-key lists (`orgs.hpp`), vault keys (`vaults.hpp`); and
// `resource_access::permissions`, `require`, `may_write` (`permissions.hpp`), which read the store
// and the claim; the item helpers (`items.hpp`); the shared-note helpers (`notes.hpp`); member keys
// and item sealing (`keys.hpp`); one vault's sync (`vault_sync.hpp`); the pass (`pass.hpp`); shared
// server notes (`notes.hpp`); the request sent ahead while a page or batch is worked on
// (`ahead.hpp`).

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
