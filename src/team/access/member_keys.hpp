#pragma once
// This device's member key per organisation: made with a KeyGenerator, kept as a synced key file
// that personal sync leaves out, recorded in org_member_keys, chosen again on every pass and
// published to the member's access vault and, by fingerprint, to the account service.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatch/app_state.hpp"
#include "sync/store/sync_store.hpp"
#include "team/access/pass.hpp"
#include "team/store/member_keys.hpp"
#include "team/store/vaults.hpp"
#include "team/sync/session.hpp"

namespace klv::team_access {

// The record of a key: normalised and fingerprinted, not published yet.
std::expected<team_store::OrgMemberKey, std::string> key_record(std::string_view org_id,
                                                                std::string_view key_item_id,
                                                                std::string_view key_path,
                                                                std::string_view public_key);

// The live ssh_keys mappings whose file is this organisation's member key ("/org-{id}" at the
// end, backslashes read as slashes), in item id order. The caller holds the lock.
Result<std::vector<sync_store::Mapping>> org_key_mappings(sqlite::Connection& c,
                                                          std::string_view org_id);

// Makes a key with `keys` (the database unlocked: no lock is held across a child program),
// then under the lock registers the private key with the redactor, writes the key files,
// registers them with the sync store, records the row and audits "access.key_generate".
// `then` runs in the same lock hold once the new key is recorded; its failure is the result.
Result<team_store::OrgMemberKey> generate_member_key(
    SharedDatabase& db, const std::filesystem::path& keys_folder, std::string_view org_id,
    const KeyGenerator& keys,
    const std::function<Status(sqlite::Connection&, const team_store::OrgMemberKey&)>& then = {});

// Which key is this device's for the organisation of an access vault, adopting a key file or
// making a new key when that is what the vault's published key calls for; none when the
// published key is another device's.
team_sync::TeamResult<std::optional<team_store::OrgMemberKey>> choose_member_key(
    team_sync::TeamSession& session, const std::filesystem::path& keys_folder,
    const team_store::TeamVault& access_vault, const KeyGenerator& keys);

// Writes the vault's member_key item when it names another key (true then), and announces the
// fingerprint to the service when the row does not show it announced.
team_sync::TeamResult<bool> publish_member_key(team_sync::TeamSession& session,
                                               const team_store::TeamVault& access_vault,
                                               const team_store::OrgMemberKey& key);

}  // namespace klv::team_access
