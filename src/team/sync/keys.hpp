#pragma once
// Member account keys and the sealing of team vault content: the organisation's key directory
// with the trust-on-first-use check, a vault opened for one sync call, and the sealing and
// pushing of stored item rows.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/client/wire.hpp"
#include "team/store/items.hpp"
#include "team/sync/orgs.hpp"
#include "team/sync/session.hpp"
#include "vault_crypto/keys.hpp"

namespace klv::team_sync {

inline constexpr std::string_view kNotUuidText =
    "a team vault names an organization or member that is not a UUID";

// Each organisation's member list, fetched once on first use and kept for the directory's life.
// One directory per pass: a key published during a pass is seen by the next one.
class KeyDirectory {
  public:
    // The organisation's members with their published keys; a reply without an `account_keys`
    // array is an empty list, asked no more.
    TeamResult<const std::vector<MemberAccountKey>*> org_keys(const TeamApi& api,
                                                              std::string_view org_id);
    // The member's key as the pin check lets it pass: its own for the signed-in account; else
    // the published key as the pin allows it (pinned on first sight), or the pinned key when the
    // directory publishes none. Seen is not trusted: this says only that the key did not change.
    TeamResult<team_store::PinnedKey> seen(TeamSession& session, std::string_view org_id,
                                           std::string_view user_id);
    // The account key this device may seal a vault key to and accept a vault key from: its own,
    // or a key that passes the pin check and that a user of this device verified. The service
    // lists who is a member and with which key; only a verified pin says the key is theirs. An
    // unverified key (a first sight included) is PinError::Unverified.
    TeamResult<team_store::PinnedKey> trusted(TeamSession& session, std::string_view org_id,
                                              std::string_view user_id);

  private:
    std::map<std::string, std::vector<MemberAccountKey>, std::less<>> orgs_;
};

// One team vault opened for one sync call.
struct OpenVault {
    sync_client::VaultRecord record;  // a copy; a rotation's start moves its epochs
    std::string org_id;
    std::string purpose;
    std::string role;
    std::map<std::uint32_t, vault_crypto::keys::VaultKey> keys;  // by epoch; wiped when replaced
};

// One sealed item ready to push; `body` and `seq` stay here to record the outcome.
struct Outgoing {
    std::string item_id;
    std::string ciphertext;  // standard base64 with padding
    std::uint64_t base_revision = 0;
    std::uint32_t key_epoch = 0;
    bool deleted = false;
    std::string body;
    std::uint64_t seq = 0;
};

// The row sealed under the epoch's key with its next write sequence number; none for a row
// without a body.
TeamResult<std::optional<Outgoing>> seal_row(const OpenVault& vault,
                                             const team_store::TeamItemRow& row,
                                             std::uint32_t key_epoch);

// Pushes in batches and records every "ok" outcome with a revision, one batch under one lock; an
// item edited while its push was in flight keeps its dirty mark. The number accepted.
TeamResult<std::uint64_t> send(TeamSession& session, const OpenVault& vault,
                               std::vector<Outgoing> items);

}  // namespace klv::team_sync
